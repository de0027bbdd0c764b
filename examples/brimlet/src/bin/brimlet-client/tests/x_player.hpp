#pragma once
// A player's hands on a real window of the test run's X display: keys, pointer moves and clicks
// sent with XTest as a keyboard and a mouse would send them, and the window's output files read
// as they grow. Other runs share the display and their new windows take the focus and lie on
// top, so each input first raises and focuses the window and checks that the pointer is over it.
// A display has one keyboard and one pointer: from its first input until it ends, a player holds
// the display's input lock, so that two tests never play at once.
//
// Include GoogleTest and every project header first: Xlib's macros (None, Bool, Status) would
// break them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brimlet_client::testing {

inline std::string x_player_read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// How many times `needle` occurs in `text`.
inline std::size_t x_player_count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

/// Polls `done` until it holds or `limit` has passed; whether it held.
inline bool x_player_until(std::chrono::steady_clock::duration limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

/// The exit status of the child `pid` once it ended within `limit` (128 + the signal that ended
/// it), `pid` then -1; none while it runs on.
inline std::optional<int> x_player_wait_exit(pid_t& pid, std::chrono::steady_clock::duration limit) {
    std::optional<int> code;
    x_player_until(limit, [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid)
            return false;
        pid = -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    });
    return code;
}

/// How many pixels of two equal-sized pictures differ by more than a faint shade in some channel.
inline std::size_t x_player_pixels_differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size())
        return std::max(a.size(), b.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(static_cast<int>((a[i] >> shift) & 0xff) - static_cast<int>((b[i] >> shift) & 0xff)) > 40) {
                ++n;
                break;
            }
    return n;
}

/// Takes the display's input lock, waiting while another test holds it; it is let go when the
/// descriptor returned closes (-1: no lock file). Every test that sends keys or the pointer over
/// XTest holds it while it does, so that none types into another's window.
inline int x_player_lock_input(Display* display) {
    std::string name = DisplayString(display);
    std::replace(name.begin(), name.end(), '/', '_');
    const int lock = ::open(("/tmp/x-player-input" + name + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock >= 0)
        (void)::flock(lock, LOCK_EX);
    return lock;
}

class XPlayer {
public:
    XPlayer() : m_display(XOpenDisplay(nullptr)) {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (m_display && !XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor)) {
            XCloseDisplay(m_display);
            m_display = nullptr;
        }
        if (m_display)
            XSetErrorHandler(&XPlayer::ignore_error);
    }
    ~XPlayer() {
        if (m_display)
            XCloseDisplay(m_display);
        if (m_lock >= 0)
            ::close(m_lock);
    }
    XPlayer(const XPlayer&) = delete;
    XPlayer& operator=(const XPlayer&) = delete;

    /// Whether the display answers and offers XTest.
    bool ready() const { return m_display != nullptr; }

    /// Waits at most `limit` for a top-level window made by a process that `owner` accepts.
    bool find(const std::function<bool(pid_t)>& owner, std::chrono::seconds limit) {
        return x_player_until(limit, [&] {
            ::Window root = 0, parent = 0;
            ::Window* children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &n))
                return false;
            for (unsigned int i = 0; i < n && !m_window; ++i)
                if (const auto pid = window_pid(children[i]); pid && owner(*pid))
                    m_window = children[i];
            if (children)
                XFree(children);
            return m_window != 0;
        });
    }

    /// The window's inner size in pixels.
    std::pair<int, int> size() const {
        XWindowAttributes a{};
        XGetWindowAttributes(m_display, m_window, &a);
        return {a.width, a.height};
    }

    /// Moves the window into the screen's bottom-right corner, away from the windows of other
    /// runs, which open at the top left.
    void to_corner() {
        const auto [w, h] = size();
        const int screen = DefaultScreen(m_display);
        XMoveWindow(m_display, m_window, std::max(0, DisplayWidth(m_display, screen) - w),
                    std::max(0, DisplayHeight(m_display, screen) - h));
        XSync(m_display, False);
    }

    /// Whether this window holds the pointer, as the window system library does while the
    /// window's player looks around (its cursor captured): the pointer is grabbed, and it lies over
    /// this window (a grab confines it to the grabbing window).
    bool captured() { return grabbed() && under_pointer(); }

    /// The window holding the pointer, as a player's world verbs need: when it has let the pointer
    /// go (another window took the focus), a click captures it again, as a player's would. A grab
    /// that another window still holds (it has not yet seen that it lost the focus) is waited out
    /// first, so that no click lands in it.
    bool capture() {
        focus();
        if (!x_player_until(std::chrono::seconds(30), [&] { return !grabbed() || under_pointer(); }))
            return false;
        // A click by the edge captures the pointer again; when it does not, the pack is still open
        // (the key that closed it went to a window that took the focus meanwhile), and its key
        // (Tab) closes it, which captures the pointer too.
        for (int attempt = 0; attempt < 4 && !captured(); ++attempt) {
            point_free();
            button(true);
            button(false);
            if (x_player_until(std::chrono::seconds(10), [&] { return captured(); }))
                break;
            key(XK_Tab);
            x_player_until(std::chrono::seconds(10), [&] { return captured(); });
        }
        return captured();
    }

    /// A left click into the world, the pointer captured first.
    bool world_click() {
        if (!capture())
            return false;
        button(true);
        button(false);
        return true;
    }

    /// A key of a world verb (a torch), the pointer captured first.
    bool world_key(KeySym sym) {
        if (!capture())
            return false;
        key(sym);
        return true;
    }

    /// A key pressed and let go while the window has the focus.
    void key(KeySym sym) {
        focus();
        const KeyCode code = XKeysymToKeycode(m_display, sym);
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        XSync(m_display, False);
    }

    /// The pointer moved to (x, y) of the window, the window on top under it (waiting out a grab
    /// that another window still holds). It always arrives by a step from beside the point: a
    /// pointer already there (left by an earlier run, or put back by the window system library
    /// as the window let it go) moves no more, and the window would not learn where it is.
    void point(int x, int y) {
        x_player_until(std::chrono::seconds(30), [&] {
            focus();
            int ox = 0, oy = 0;
            ::Window child = 0;
            XTranslateCoordinates(m_display, m_window, DefaultRootWindow(m_display), 0, 0, &ox, &oy, &child);
            XTestFakeMotionEvent(m_display, DefaultScreen(m_display), ox + x + (x > 0 ? -1 : 1), oy + y, CurrentTime);
            XTestFakeMotionEvent(m_display, DefaultScreen(m_display), ox + x, oy + y, CurrentTime);
            XSync(m_display, False);
            return at(x, y);
        });
    }

    /// Whether the pointer lies at (x, y) of the window, the window on top there. A window that
    /// opened meanwhile may have taken the pointer into its own grab.
    bool at(int x, int y) const {
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!under_pointer())
            return false;
        return XQueryPointer(m_display, m_window, &root, &child, &rx, &ry, &wx, &wy, &mask) && wx == x && wy == y;
    }

    /// What the window shows in the rectangle at (x, y) of `w` × `h` pixels, row by row, each
    /// pixel 0xRRGGBB; the window is raised first, so that nothing of another run lies over it.
    /// Empty when the rectangle is not inside the window.
    std::vector<std::uint32_t> pixels(int x, int y, int w, int h) {
        focus();
        std::vector<std::uint32_t> out;
        XImage* image = XGetImage(m_display, m_window, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                                  ZPixmap);
        if (!image)
            return out;
        out.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                out.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, j) & 0xffffff));
        XDestroyImage(image);
        return out;
    }

    /// The left button pressed or let go where the pointer is.
    void button(bool down) {
        XTestFakeButtonEvent(m_display, 1, down ? True : False, CurrentTime);
        XSync(m_display, False);
    }
    void click() {
        focus();
        button(true);
        button(false);
    }

    /// The close request a window manager sends.
    void close() {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = m_window;
        e.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, m_window, False, NoEventMask, &e);
        XFlush(m_display);
    }

private:
    // A window of another run may vanish while it is read.
    static int ignore_error(Display*, XErrorEvent*) { return 0; }

    std::optional<pid_t> window_pid(::Window w) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, w, XInternAtom(m_display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) != Success ||
            !data)
            return std::nullopt;
        const auto pid =
            count == 1 ? std::optional<pid_t>(static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data))) : std::nullopt;
        XFree(data);
        return pid;
    }

    void focus() {
        hold_input();
        XRaiseWindow(m_display, m_window);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }

    bool grabbed() {
        const int grab = XGrabPointer(m_display, DefaultRootWindow(m_display), False, 0, GrabModeAsync, GrabModeAsync,
                                      0, 0, CurrentTime);
        if (grab == GrabSuccess)
            XUngrabPointer(m_display, CurrentTime);
        XSync(m_display, False);
        return grab == AlreadyGrabbed;
    }

    // The pointer by the window's right edge, clear of the panels a click there would act on.
    void point_free() {
        const auto [w, h] = size();
        point(w - 6, h / 2);
    }

    void hold_input() {
        if (m_lock < 0)
            m_lock = x_player_lock_input(m_display);
    }

    bool under_pointer() const {
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        return XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rx, &ry, &wx, &wy, &mask) &&
               child == m_window;
    }

    Display* m_display = nullptr;
    ::Window m_window = 0;
    int m_lock = -1;
};

} // namespace brimlet_client::testing
