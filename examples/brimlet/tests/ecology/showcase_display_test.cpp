// The showcase window through the real program under the test run's X display and lavapipe: it
// reaches its live title, a key sent with XTest pauses it, the screen is kept as evidence, and the
// close request a window manager would send ends it cleanly.

// GoogleTest before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../src/bin/brimlet-client/tests/x_player.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct EcoDisplayChild {
    pid_t pid = -1;
    int err_fd = -1;
};

EcoDisplayChild eco_display_spawn(const std::vector<std::string>& args) {
    int err_pipe[2];
    if (pipe(err_pipe) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(err_pipe[1]);
        unsetenv("QUARN_LOG");
        unsetenv("QUARN_LOG_FILE");
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(BRIMLET_CLIENT_BIN));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(BRIMLET_CLIENT_BIN, argv.data());
        _exit(127);
    }
    close(err_pipe[1]);
    return {pid, err_pipe[0]};
}

std::string eco_display_drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

std::optional<std::string> eco_display_title(Display* d, Window w) {
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
}

// The process that made the window, as the window system library records it.
std::optional<pid_t> eco_display_pid(Display* d, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        !data)
        return std::nullopt;
    const auto pid = count == 1 ? std::optional<pid_t>(static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)))
                                : std::nullopt;
    XFree(data);
    return pid;
}

// The top-level window of `pid` whose title starts with `prefix`, waiting at most `limit`; other
// runs may share the display.
std::optional<std::pair<Window, std::string>> eco_display_find(Display* d, pid_t pid, const std::string& prefix,
                                                               std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        Window root_return, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i)
                if (auto t = eco_display_title(d, children[i]);
                    t && t->starts_with(prefix) && eco_display_pid(d, children[i]) == pid) {
                    const Window w = children[i];
                    XFree(children);
                    return std::pair{w, *t};
                }
            if (children)
                XFree(children);
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// The screen's pixels where the window lies: a Vulkan-presented window need not hand out its own
// image, the root window always does.
bool eco_display_save(Display* d, Window w, const fs::path& path) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs))
        return false;
    // The window may reach past the screen.
    attrs.width = std::min(attrs.width, DisplayWidth(d, DefaultScreen(d)) - attrs.x);
    attrs.height = std::min(attrs.height, DisplayHeight(d, DefaultScreen(d)) - attrs.y);
    XImage* image = XGetImage(d, DefaultRootWindow(d), attrs.x, attrs.y, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(attrs.width) * attrs.height * 4);
    for (int y = 0; y < attrs.height; ++y)
        for (int x = 0; x < attrs.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            auto* o = &rgba[(static_cast<std::size_t>(y) * attrs.width + x) * 4];
            o[0] = static_cast<std::uint8_t>((p & image->red_mask) >> 16);
            o[1] = static_cast<std::uint8_t>((p & image->green_mask) >> 8);
            o[2] = static_cast<std::uint8_t>(p & image->blue_mask);
            o[3] = 255;
        }
    XDestroyImage(image);
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(attrs.width);
    png.height = static_cast<png_uint_32>(attrs.height);
    png.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

void eco_display_close(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

std::optional<int> eco_display_wait(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// An X error fails the test instead of ending the process (which would leave the program running).
// A window of another run on the display may vanish while the scan reads it: not an error.
int eco_display_errors = 0;
int eco_display_on_error(Display*, XErrorEvent* e) {
    if (e->error_code != BadWindow)
        ++eco_display_errors;
    return 0;
}

// Ends the program when the test stops early.
struct EcoDisplayReaper {
    pid_t pid;
    ~EcoDisplayReaper() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(EcologyShowcaseDisplay, LiveTitlePauseEvidenceAndClose) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        GTEST_SKIP() << "the X display does not answer";
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(d, &event_base, &error_base, &major, &minor));

    XSetErrorHandler(eco_display_on_error);
    auto child = eco_display_spawn({"--ecology-demo"});
    ASSERT_GT(child.pid, 0);
    EcoDisplayReaper reaper{child.pid};
    const auto live = eco_display_find(d, child.pid, "Quarn ecology showcase — LIVE · ", 90s);
    ASSERT_TRUE(live) << "no live title";
    const Window w = live->first;
    EXPECT_NE(live->second.find("· plants 1 ("), std::string::npos) << live->second;

    // Another run on the same display may take the focus between the two calls: press again
    // while the title still says LIVE. The display's input lock keeps the tests that play a
    // window by keys off it meanwhile, and this key out of theirs.
    const KeyCode space = XKeysymToKeycode(d, XK_space);
    std::optional<std::pair<Window, std::string>> paused;
    const int input_lock = brimlet_client::testing::x_player_lock_input(d);
    for (int attempt = 0; attempt < 5 && !paused; ++attempt) {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        XTestFakeKeyEvent(d, space, True, CurrentTime);
        XTestFakeKeyEvent(d, space, False, CurrentTime);
        XFlush(d);
        paused = eco_display_find(d, child.pid, "Quarn ecology showcase — PAUSED · ", 5s);
    }
    if (input_lock >= 0)
        close(input_lock);
    EXPECT_TRUE(paused) << "no paused title";

    const fs::path evidence(BRIMLET_EVIDENCE_DIR);
    fs::create_directories(evidence);
    EXPECT_TRUE(eco_display_save(d, w, evidence / "ecology-demo.png"));

    eco_display_close(d, w);
    const auto code = eco_display_wait(child.pid, 60s);
    const std::string err = eco_display_drain(child.err_fd);
    XCloseDisplay(d);
    reaper.pid = -1;
    EXPECT_EQ(eco_display_errors, 0);
    ASSERT_TRUE(code) << "the showcase did not end after the close request";
    EXPECT_EQ(*code, 0) << err;
    EXPECT_EQ(err, "");
}

} // namespace
