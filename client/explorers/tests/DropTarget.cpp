// A drop target for the drag-out tests: one X window that speaks XDND as a file manager does.
//   DropTarget MODE FOLDER X Y
// MODE is how it takes a drop into FOLDER:
//   directsave  asks the source to save under FOLDER (XdndDirectSave0), as Thunar does
//   copy        reads the dragged URL and copies that (empty) folder into FOLDER afterwards
//   accept      accepts the drop and does nothing with it
//   refuse      refuses every position, so the drag ends cancelled
// It reports on stdout, one line each: "ready", "enter <types>", "position", "leave",
// "directsave <name> <answer>", "copied <path>", "done". It ends after a drop or a leave that
// follows a position, or after a minute at most.
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c;
xcb_window_t win;

xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

std::string atomName(xcb_atom_t a) {
    xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
    std::string name = r ? std::string(xcb_get_atom_name_name(r),
                                       static_cast<size_t>(xcb_get_atom_name_name_length(r)))
                         : std::string();
    std::free(r);
    return name;
}

std::string property(xcb_window_t w, xcb_atom_t p) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384), nullptr);
    std::string value;
    if (r && r->format == 8)
        value.assign(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return value;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void sendMessage(xcb_window_t to, xcb_atom_t type, const uint32_t (&data)[5]) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = to;
    m.type = type;
    for (int i = 0; i < 5; ++i)
        m.data.data32[i] = data[i];
    xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c);
}

// Waits (at most 5 s) for the answer to a selection conversion and returns the data.
std::string convert(xcb_atom_t target, xcb_atom_t prop, uint32_t time) {
    xcb_convert_selection(c, win, atom("XdndSelection"), target, prop, time);
    xcb_flush(c);
    for (int tick = 0; tick < 50; ++tick) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const bool notify = (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
            const bool ok =
                notify && reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != 0;
            std::free(e);
            if (notify)
                return ok ? property(win, prop) : std::string("<refused>");
        }
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, 100);
    }
    return "<no answer>";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 3;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    win = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, 1,
                               XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root,
                      static_cast<int16_t>(std::atoi(argv[3])),
                      static_cast<int16_t>(std::atoi(argv[4])), 300, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const uint32_t version = 5;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("XdndAware"), XCB_ATOM_ATOM, 32, 1,
                        &version);
    xcb_map_window(c, win);
    xcb_flush(c);

    const xcb_atom_t enterA = atom("XdndEnter"), positionA = atom("XdndPosition"),
                     leaveA = atom("XdndLeave"), dropA = atom("XdndDrop"),
                     statusA = atom("XdndStatus"), finishedA = atom("XdndFinished"),
                     copyA = atom("XdndActionCopy"), directSaveA = atom("XdndDirectSave0"),
                     textA = atom("text/plain"), uriListA = atom("text/uri-list"),
                     dataA = atom("DROPTARGET_DATA");
    xcb_window_t source = 0;
    std::vector<xcb_atom_t> types;
    bool positioned = false;

    for (int tick = 0; tick < 600; ++tick) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const int kind = e->response_type & 0x7f;
            if (kind == XCB_MAP_NOTIFY)
                say("ready");
            if (kind != XCB_CLIENT_MESSAGE) {
                std::free(e);
                continue;
            }
            const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            const uint32_t* d = m->data.data32;
            if (m->type == enterA) {
                source = d[0];
                types.clear();
                if (d[1] & 1) {
                    xcb_get_property_reply_t* r = xcb_get_property_reply(
                        c,
                        xcb_get_property(c, 0, source, atom("XdndTypeList"), XCB_ATOM_ATOM, 0, 64),
                        nullptr);
                    if (r) {
                        const auto* list = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
                        types.assign(list, list + xcb_get_property_value_length(r) / 4);
                    }
                    std::free(r);
                } else {
                    for (int i = 2; i < 5; ++i)
                        if (d[i])
                            types.push_back(d[i]);
                }
                std::string line = "enter";
                for (xcb_atom_t t : types)
                    line += " " + atomName(t);
                say(line);
            } else if (m->type == positionA) {
                const uint32_t accept = mode == "refuse" ? 0 : 1;
                sendMessage(source, statusA, {win, accept, 0, 0, accept ? copyA : 0});
                if (!positioned)
                    say("position");
                positioned = true;
            } else if (m->type == leaveA) {
                say("leave");
                if (positioned) {
                    std::free(e);
                    return 0;
                }
            } else if (m->type == dropA) {
                const uint32_t time = d[2];
                std::string copyFrom;
                if (mode == "directsave") {
                    // The name offered by the source, saved under FOLDER on this host.
                    const std::string name = property(source, directSaveA);
                    char host[HOST_NAME_MAX + 1] = {};
                    gethostname(host, sizeof host - 1);
                    const std::string uri = "file://" + std::string(host) + folder + "/" + name;
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, directSaveA, textA, 8,
                                        static_cast<uint32_t>(uri.size()), uri.data());
                    say("directsave " + name + " " + convert(directSaveA, directSaveA, time));
                } else if (mode == "copy") {
                    std::string uri = convert(uriListA, dataA, time);
                    uri = uri.substr(0, uri.find_first_of("\r\n"));
                    if (uri.rfind("file://", 0) == 0)
                        copyFrom = uri.substr(7);
                }
                sendMessage(source, finishedA, {win, 1, copyA, 0, 0});
                // A file manager copies once the drop is over, maybe after the source moved on.
                if (!copyFrom.empty()) {
                    const std::string to = folder + copyFrom.substr(copyFrom.rfind('/'));
                    say((mkdir(to.c_str(), 0700) == 0 ? "copied " : "copy failed ") + to);
                }
                say("done");
                std::free(e);
                xcb_disconnect(c);
                return 0;
            }
            std::free(e);
        }
        if (xcb_connection_has_error(c))
            return 4;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, 100);
    }
    return 5;
}
