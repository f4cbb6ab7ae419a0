// A drop target for the drag-out tests: one X window that speaks XDND as a file manager does.
//   DropTarget MODE FOLDER X Y
// MODE is how it takes a drop into FOLDER:
//   directsave         as Thunar: of the types offered it takes the first of text/uri-list,
//                      application/octet-stream, XdndDirectSave0; for direct save it reads the
//                      name from the source window with the type text/plain only, writes
//                      file:///FOLDER/NAME there and asks for the answer at the drop
//   directsave-early   as directsave, but also asks for XdndDirectSave0 at the first position,
//                      before naming a destination (as some file managers convert the data
//                      while the drag still moves), and writes file://HOST/FOLDER/NAME
//   directsave-nul     as directsave, writing the URI with a terminating null (as libfm does)
//   directsave-remote  as directsave, naming sftp://elsewhere/FOLDER/NAME
//   copy               only text/uri-list: reads the dragged URL and copies that (empty)
//                      folder into FOLDER afterwards; refuses a drag without a URL
//   accept             accepts the drop and does nothing with it
//   refuse             refuses every position, so the drag ends cancelled
// It reports on stdout, one line each: "ready", "enter <types>", "position", "leave",
// "early <answer>", "directsave <name> <answer>", "copied <path>", "done". It ends after a
// drop or a leave that follows a position, or after a minute at most.
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// The property's bytes; with a type, nothing when it has another (as X and GDK read it).
std::string property(xcb_window_t w, xcb_atom_t p, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, p, type, 0, 16384), nullptr);
    std::string value;
    if (r && r->format == 8)
        value.assign(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return value;
}

// A path as a URI writes it (GIO's g_file_get_uri): bytes outside the unreserved set escaped.
std::string escaped(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char byte : path) {
        const auto ch = static_cast<unsigned char>(byte);
        if (std::isalnum(ch) || std::strchr("/-._~!$&'()*+,;=:@", byte)) {
            out.push_back(byte);
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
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

// Events that arrived while a conversion was waited for, handled afterwards in order.
std::deque<xcb_generic_event_t*> pending;

xcb_generic_event_t* nextEvent() {
    if (pending.empty())
        return xcb_poll_for_event(c);
    xcb_generic_event_t* e = pending.front();
    pending.pop_front();
    return e;
}

// Waits (at most 5 s) for the answer to a selection conversion and returns the data.
std::string convert(xcb_atom_t target, xcb_atom_t prop, uint32_t time) {
    xcb_convert_selection(c, win, atom("XdndSelection"), target, prop, time);
    xcb_flush(c);
    for (int tick = 0; tick < 50; ++tick) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
                pending.push_back(e);
                continue;
            }
            const bool ok = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != 0;
            std::free(e);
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
    const bool directSave = mode.rfind("directsave", 0) == 0;
    xcb_window_t source = 0;
    std::vector<xcb_atom_t> types;
    xcb_atom_t chosen = 0;  // the type this target takes of the ones offered
    bool positioned = false;
    auto offered = [&](xcb_atom_t t) {
        for (xcb_atom_t o : types)
            if (o == t)
                return true;
        return false;
    };

    for (int tick = 0; tick < 600; ++tick) {
        while (xcb_generic_event_t* e = nextEvent()) {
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
                // A file manager's own order of preference decides, not the source's.
                chosen = 0;
                if (directSave) {
                    for (xcb_atom_t t : {uriListA, atom("application/octet-stream"), directSaveA})
                        if (!chosen && offered(t))
                            chosen = t;
                } else if (mode == "copy") {
                    chosen = offered(uriListA) ? uriListA : 0;
                } else if (mode == "accept") {
                    chosen = types.empty() ? 0 : types.front();
                }
            } else if (m->type == positionA) {
                const uint32_t accept = chosen != 0 ? 1 : 0;
                // The action the source suggests, as GTK targets answer.
                sendMessage(source, statusA, {win, accept, 0, 0, accept ? d[4] : 0});
                if (!positioned && mode == "directsave-early" && chosen == directSaveA)
                    say("early " + convert(directSaveA, directSaveA, d[3]));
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
                if (mode == "accept") {
                    // Taken, and nothing done with it.
                } else if (chosen == directSaveA) {
                    // The name offered by the source, read as text/plain only, saved under
                    // FOLDER.
                    const std::string name = property(source, directSaveA, textA);
                    std::string answer = "<no name>";
                    if (!name.empty() && name.find('/') == std::string::npos) {
                        const std::string path = escaped(folder + "/" + name);
                        std::string uri = "file://" + path;
                        if (mode == "directsave-early") {
                            char host[HOST_NAME_MAX + 1] = {};
                            gethostname(host, sizeof host - 1);
                            uri = "file://" + std::string(host) + path;
                        } else if (mode == "directsave-nul") {
                            uri.push_back('\0');
                        } else if (mode == "directsave-remote") {
                            uri = "sftp://elsewhere" + path;
                        }
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, directSaveA, textA, 8,
                                            static_cast<uint32_t>(uri.size()), uri.data());
                        answer = convert(directSaveA, directSaveA, time);
                        // "F" asks for the data instead; this target, like Thunar, does not.
                        if (answer == "F")
                            xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, directSaveA,
                                                textA, 8, 0, "");
                    }
                    say("directsave " + name + " " + answer);
                } else if (chosen == uriListA) {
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
