/*
 * Wraps the world that start_local_world builds in a forwarding object that counts submits and
 * ticks and can answer either one with a preset error. eco_scene_scripted gives the app a start
 * hook that builds this wrapper and hands the test a raw pointer to it, through which the test
 * sets errors and reads counts while the app owns the object.
 */
#pragma once
// The showcase's real local world behind the app's seam, with submits refused or ticks failed on
// request, for the scene and window tests.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <quarn_client/ecology_demo/showcase_app.hpp>

namespace brimlet_eco_test {

using quarn_client::ecology_demo::ShowcaseHooks;
using quarn_client::ecology_demo::ShowcaseWorld;

class EcoSceneScriptedWorld final : public ShowcaseWorld {
public:
    explicit EcoSceneScriptedWorld(std::unique_ptr<ShowcaseWorld> inner) : m_inner(std::move(inner)) {}
    const quarn_voxel::Volume& terrain() const override { return m_inner->terrain(); }
    const quarn_voxel::MaterialTable& materials() const override { return m_inner->materials(); }
    const std::map<quarn_core::EntityId, quarn_sim::BodyRecord>& bodies() const override { return m_inner->bodies(); }
    std::expected<void, quarn_sim::SubmitError> submit_intent(quarn_sim::IntentRequest request) override {
        // Counted before the refusal check, so a refused submit still shows in the count although
        // the inner world does not see it.
        ++submits;
        if (refuse_submit)
            return std::unexpected(*refuse_submit);
        return m_inner->submit_intent(std::move(request));
    }
    std::expected<std::vector<quarn_core::RequestId>, quarn_sim::TickError> tick() override {
        ++ticks;
        if (fail_tick)
            return std::unexpected(*fail_tick);
        return m_inner->tick();
    }
    // Stays in force until the test resets it, because returning the error copies it.
    std::optional<quarn_sim::SubmitError> refuse_submit;
    std::optional<quarn_sim::TickError> fail_tick;
    int submits = 0, ticks = 0;

private:
    std::unique_ptr<ShowcaseWorld> m_inner;
};

inline ShowcaseHooks eco_scene_scripted(EcoSceneScriptedWorld*& out) {
    ShowcaseHooks hooks;
    hooks.start_world = [&out](quarn_sim::WorldSetup setup)
        -> std::expected<std::unique_ptr<ShowcaseWorld>, quarn_client::ecology_demo::ShowcaseStartError> {
        auto inner = quarn_client::ecology_demo::start_local_world(std::move(setup));
        if (!inner)
            return std::unexpected(inner.error());
        auto w = std::make_unique<EcoSceneScriptedWorld>(std::move(*inner));
        // Taken before ownership moves to the caller, and valid only as long as that owner keeps
        // the world.
        out = w.get();
        return w;
    };
    return hooks;
}

} // namespace brimlet_eco_test
