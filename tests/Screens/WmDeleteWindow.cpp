// Closes a window the way a window manager's close button does: a WM_PROTOCOLS client
// message carrying WM_DELETE_WINDOW, sent to the window itself. The program decides what
// the close means; nothing is destroyed from outside.
//
//   xvfb_wm_delete_window WINDOW-ID      (decimal or 0x-hex, as xwininfo and xdotool print it)
//
// Exits 0 once the X server has taken the message, 1 when the window is unknown, does not
// take part in the protocol, or the server cannot be reached.
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WINDOW-ID\n", argv[0]);
        return 1;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long id = std::strtoul(argv[1], &end, 0);
    if (errno != 0 || end == argv[1] || *end != '\0' || id == 0 || id > UINT32_MAX) {
        std::fprintf(stderr, "wm-delete-window: not a window id: %s\n", argv[1]);
        return 1;
    }
    const xcb_window_t window = xcb_window_t(id);

    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "wm-delete-window: cannot reach the X server\n");
        xcb_disconnect(connection);
        return 1;
    }
    const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(connection, "WM_DELETE_WINDOW");

    // A window manager sends the message only to a window that lists it in WM_PROTOCOLS.
    bool listed = false;
    xcb_generic_error_t* error = nullptr;
    const Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, protocols, XCB_ATOM_ATOM, 0, 64), &error));
    if (error) {
        std::fprintf(stderr, "wm-delete-window: no window 0x%x (X error %d)\n", window, error->error_code);
        std::free(error);
        xcb_disconnect(connection);
        return 1;
    }
    if (property && property->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(property.get()));
        const int count = xcb_get_property_value_length(property.get()) / int(sizeof(xcb_atom_t));
        for (int i = 0; i < count; ++i)
            listed = listed || atoms[i] == deleteWindow;
    }
    if (!listed) {
        std::fprintf(stderr, "wm-delete-window: window 0x%x does not take WM_DELETE_WINDOW\n", window);
        xcb_disconnect(connection);
        return 1;
    }

    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = protocols;
    message.data.data32[0] = deleteWindow;
    message.data.data32[1] = XCB_CURRENT_TIME;
    error = xcb_request_check(connection, xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                                 reinterpret_cast<const char*>(&message)));
    if (error) {
        std::fprintf(stderr, "wm-delete-window: the X server refused the message (X error %d)\n", error->error_code);
        std::free(error);
        xcb_disconnect(connection);
        return 1;
    }
    xcb_disconnect(connection);
    return 0;
}
