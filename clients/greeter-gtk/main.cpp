// sentrel-greeter-gtk: the graphical login screen, a GTK 4 window that a
// kiosk compositor (cage) shows full screen on the greeter VT. The launcher
// sentrel-greeter-gtk(1) starts it; it speaks the protocol through
// libsentrel-ipc only (login.hpp) and leaves after a session was started,
// so that the daemon starts it again when the session ends.
//
// Everything works with the keyboard: the focus starts in the user name
// entry, Enter goes on, Escape cancels a login, Tab reaches the user list,
// the session choice and the power buttons.
#include "login.hpp"
#include "remembered.hpp"

#include <sentrel/ipc/sessions.hpp>
#include <sentrel/ipc/socket.hpp>
#include <sentrel/ipc/users.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace ipc = sentrel::ipc;
using namespace greeter_gtk;

namespace {

// Used unless SENTREL_SOCKET or --socket names another path.
constexpr const char* default_socket = "/run/sentrel/ctrl.sock";

// Right after a refusal the daemon still ends that login's PAM transaction
// for a moment; a login started meanwhile is asked again quietly.
constexpr auto rejection_settle = std::chrono::seconds(3);
// Delay before a quiet retry of begin(). With the 3 s settle time, a busy reply 1 s after a
// refusal is retried at about 1.1 s, while one at 4 s is shown to the person.
constexpr unsigned busy_retry_ms = 100;

constexpr const char* style_sheet = R"css(
window.greeter {
  background-image: linear-gradient(160deg, #1d2b3a 0%, #2e4a62 55%, #3b5f73 100%);
}
.card {
  background-color: alpha(#fbfbfc, 0.97);
  color: #1f2328;
  border-radius: 18px;
  padding: 28px 32px;
  box-shadow: 0 12px 40px alpha(black, 0.35);
}
.clock { color: white; font-size: 300%; font-weight: 300; }
.date { color: alpha(white, 0.85); font-size: 120%; }
.host { font-size: 160%; font-weight: bold; }
.subtle { color: #57606a; }
.info { color: #0b5394; }
.error { color: #b3261e; font-weight: bold; }
.caps { color: #9a6700; font-weight: bold; }
.users row { padding: 6px 8px; border-radius: 8px; }
.avatar { background-color: #3b5f73; color: white; border-radius: 9999px;
          min-width: 36px; min-height: 36px; font-weight: bold; }
.power button { padding: 6px 14px; }
entry, passwordentry, dropdown button { min-height: 36px; }
)css";

std::string host_name() {
    char host[256] = {};
    // The buffer is zeroed and gethostname gets one byte less than its size, so a truncated name
    // stays terminated. A failure or an empty name gives "localhost".
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return host;
}

// Returns the first character upper-cased, as UTF-8 (for example, "émile" gives "É"). An empty or
// invalid name gives an empty string.
std::string initials(const std::string& name) {
    std::string out;
    if (!name.empty()) {
        gunichar c = g_utf8_get_char_validated(name.c_str(), -1);
        // GLib returns (gunichar)-1 for an invalid sequence and -2 for an incomplete one.
        if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2)) {
            // Eight zeroed bytes hold any UTF-8 character plus its terminator.
            char buf[8] = {};
            g_unichar_to_utf8(g_unichar_toupper(c), buf);
            out = buf;
        }
    }
    return out;
}

// The login window, and also the Events of its Login. Widget signals call begin(), answer() and
// escape(), and the Login's callbacks update the widgets in turn. Only one login runs at a time,
// and login_.running() decides which inputs act.
class Greeter final : public Events {
public:
    // login_ only stores the reference to this object, so nothing touches the widgets before
    // build() runs.
    Greeter(GtkApplication* app, std::string socket) : app_(app), socket_(std::move(socket)), login_(*this) {}

    // Runs from the application's activate signal. It builds the widgets from top to bottom, then
    // connects keys, Caps Lock and the clock, and shows the window full screen with focus in the
    // name entry.
    void build() {
        window_ = gtk_application_window_new(app_);
        gtk_window_set_title(GTK_WINDOW(window_), "Login");
        gtk_widget_add_css_class(window_, "greeter");
        gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 768);

        // The provider applies to the whole display; this function's reference is released once
        // the display holds it.
        auto* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, style_sheet, -1);
        gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);

        auto* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
        gtk_widget_set_halign(outer, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(outer, GTK_ALIGN_CENTER);
        gtk_window_set_child(GTK_WINDOW(window_), outer);

        clock_ = gtk_label_new("");
        gtk_widget_add_css_class(clock_, "clock");
        date_ = gtk_label_new("");
        gtk_widget_add_css_class(date_, "date");
        gtk_box_append(GTK_BOX(outer), clock_);
        gtk_box_append(GTK_BOX(outer), date_);

        auto* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_add_css_class(card, "card");
        gtk_widget_set_size_request(card, 420, -1);
        gtk_box_append(GTK_BOX(outer), card);

        auto* host = gtk_label_new(host_name().c_str());
        gtk_widget_add_css_class(host, "host");
        gtk_box_append(GTK_BOX(card), host);

        build_users(card);

        user_entry_ = gtk_entry_new();
        gtk_entry_set_placeholder_text(GTK_ENTRY(user_entry_), "User name");
        gtk_accessible_update_property(GTK_ACCESSIBLE(user_entry_), GTK_ACCESSIBLE_PROPERTY_LABEL, "User name", -1);
        // Starts with the last remembered user, so Enter alone logs that user in again.
        gtk_editable_set_text(GTK_EDITABLE(user_entry_), remembered_.last_user().c_str());
        g_signal_connect(user_entry_, "activate", G_CALLBACK(+[](GtkEntry*, gpointer self) {
                             static_cast<Greeter*>(self)->begin();
                         }),
                         this);
        // The session choice follows every change to the typed name.
        g_signal_connect(user_entry_, "changed", G_CALLBACK(+[](GtkEditable*, gpointer self) {
                             static_cast<Greeter*>(self)->preselect_session();
                         }),
                         this);
        gtk_box_append(GTK_BOX(card), user_entry_);

        build_sessions(card);

        message_ = gtk_label_new("");
        gtk_label_set_wrap(GTK_LABEL(message_), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(message_), 48);
        gtk_label_set_xalign(GTK_LABEL(message_), 0);
        gtk_widget_set_visible(message_, FALSE);
        gtk_box_append(GTK_BOX(card), message_);

        prompts_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_box_append(GTK_BOX(card), prompts_);

        caps_ = gtk_label_new("Caps Lock is on");
        gtk_widget_add_css_class(caps_, "caps");
        gtk_label_set_xalign(GTK_LABEL(caps_), 0);
        gtk_widget_set_visible(caps_, FALSE);
        gtk_box_append(GTK_BOX(card), caps_);

        build_power(card);

        // Escape cancels a login wherever the focus is.
        auto* keys = gtk_event_controller_key_new();
        // The capture phase sees Escape before the focused entry can consume it.
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        g_signal_connect(keys, "key-pressed",
                         G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer self) {
                             // Other keys pass on to the focused widget.
                             if (key != GDK_KEY_Escape) return FALSE;
                             return static_cast<Greeter*>(self)->escape() ? TRUE : FALSE;
                         }),
                         this);
        gtk_widget_add_controller(window_, keys);

        // Without a seat or keyboard, keyboard_ stays null and the Caps Lock warning never shows.
        if (GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default()))
            if (GdkDevice* keyboard = gdk_seat_get_keyboard(seat)) {
                keyboard_ = keyboard;
                g_signal_connect(keyboard, "notify::caps-lock-state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                                     static_cast<Greeter*>(self)->update_caps();
                                 }),
                                 this);
            }

        // Fills the labels at once. The timer then refreshes them every second for as long as the
        // loop runs, because it always returns G_SOURCE_CONTINUE.
        tick();
        g_timeout_add_seconds(1, +[](gpointer self) -> gboolean {
            static_cast<Greeter*>(self)->tick();
            return G_SOURCE_CONTINUE;
        }, this);

        preselect_session();
        gtk_window_fullscreen(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(user_entry_);
        // Puts the cursor after the remembered name, so it can be extended or edited.
        gtk_editable_set_position(GTK_EDITABLE(user_entry_), -1);
        announce_shown();
    }

    // Events of the login.
    void prompt(const std::string& text, bool secret) override {
        // Earlier answers stay visible but can no longer be changed.
        for (GtkWidget* w : answer_entries_) gtk_widget_set_sensitive(w, FALSE);
        // Each prompt adds a label and a new entry below the earlier ones; answer() accepts only
        // the newest entry.
        auto* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_add_css_class(label, "subtle");
        // Secret prompts get a password entry with a peek icon; other prompts get a plain entry.
        GtkWidget* entry = secret ? gtk_password_entry_new() : gtk_entry_new();
        if (secret) gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(entry), TRUE);
        gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(), -1);
        // GINT_TO_POINTER(0) is a null pointer, so answer() and update_caps() test this data
        // against null.
        g_object_set_data(G_OBJECT(entry), "secret", GINT_TO_POINTER(secret ? 1 : 0));
        auto on_activate = G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
            static_cast<Greeter*>(self)->answer(widget);
        });
        g_signal_connect(entry, "activate", on_activate, this);
        gtk_box_append(GTK_BOX(prompts_), label);
        gtk_box_append(GTK_BOX(prompts_), entry);
        answer_entries_.push_back(entry);
        gtk_widget_grab_focus(entry);
        // A new secret entry may need the Caps Lock warning.
        update_caps();
        // The question, never an answer: whoever reads the log (a test
        // that types) learns where the dialogue is.
        std::fprintf(stderr, "sentrel-greeter-gtk: asking: %s\n", text.c_str());
    }

    void message(ipc::MessageKind kind, const std::string& text) override {
        // Error messages are styled as errors; every other kind is styled as information.
        say(text, kind == ipc::MessageKind::Error ? "error" : "info");
    }

    void accepted() override {
        // Reached only on successful authentication. When no session was chosen, an empty string
        // is stored.
        remembered_.remember(user_, chosen_session().value_or(""));
    }

    void ended(End end, const std::string& detail) override {
        // Every ending removes the descriptor watch, including an ending from start() or cancel()
        // outside the watch callback.
        if (watch_) g_source_remove(watch_);
        watch_ = 0;
        std::fprintf(stderr, "sentrel-greeter-gtk: login of %s ended: %s\n", user_.c_str(), detail.c_str());
        // The text is set, but the application quits at once and g_application_run in main
        // returns.
        if (end == End::Started) {
            say(end_text(end), "info");
            // The daemon hands the display to the session now; this greeter
            // is started again when the session ends.
            g_application_quit(G_APPLICATION(app_));
            return;
        }
        // Only the daemon's exact busy description, arriving within rejection_settle of the last
        // refusal, is retried; other busy replies are shown.
        if (end == End::Busy && detail == "authentication already in progress" &&
            std::chrono::steady_clock::now() - refused_at_ < rejection_settle) {
            // By the time this runs, running() is false, because Login closed its descriptor
            // before calling ended().
            g_timeout_add_once(busy_retry_ms, +[](gpointer self) { static_cast<Greeter*>(self)->begin(); }, this);
            return;
        }
        // Starts the settle window that the next busy reply is checked against.
        if (end == End::Refused) refused_at_ = std::chrono::steady_clock::now();
        // A cancel hides the message instead of showing text.
        back_to_user(end == End::Cancelled ? "" : end_text(end));
    }

private:
    void build_users(GtkWidget* card) {
        // With no users found, no list is built and users_ stays null, which the sensitivity calls
        // check for.
        const auto users = ipc::find_users();
        if (users.empty()) return;
        users_ = gtk_list_box_new();
        gtk_widget_add_css_class(users_, "users");
        // Rows are not selectable; one click activates a row and starts a login.
        gtk_list_box_set_selection_mode(GTK_LIST_BOX(users_), GTK_SELECTION_NONE);
        gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(users_), TRUE);
        for (const auto& user : users) {
            auto* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
            GtkWidget* picture;
            if (!user.icon.empty()) {
                picture = gtk_image_new_from_file(user.icon.c_str());
                gtk_image_set_pixel_size(GTK_IMAGE(picture), 36);
            } else {
                picture = gtk_label_new(initials(user.display_name()).c_str());
                gtk_widget_add_css_class(picture, "avatar");
            }
            gtk_box_append(GTK_BOX(row), picture);
            auto* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_widget_set_valign(names, GTK_ALIGN_CENTER);
            auto* shown = gtk_label_new(user.display_name().c_str());
            gtk_label_set_xalign(GTK_LABEL(shown), 0);
            gtk_box_append(GTK_BOX(names), shown);
            if (!user.full_name.empty()) {
                auto* login = gtk_label_new(user.name.c_str());
                gtk_label_set_xalign(GTK_LABEL(login), 0);
                gtk_widget_add_css_class(login, "subtle");
                gtk_box_append(GTK_BOX(names), login);
            }
            gtk_box_append(GTK_BOX(row), names);
            gtk_list_box_append(GTK_LIST_BOX(users_), row);
            // Row indexes match positions in user_names_, which the row-activated handler relies
            // on.
            user_names_.push_back(user.name);
        }
        g_signal_connect(users_, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer self) {
                             auto* g = static_cast<Greeter*>(self);
                             const int i = gtk_list_box_row_get_index(row);
                             // Fills the name entry first, so begin() reads the picked user from
                             // it. at() throws if the index is out of range.
                             gtk_editable_set_text(GTK_EDITABLE(g->user_entry_), g->user_names_.at(i).c_str());
                             g->begin();
                         }),
                         this);
        auto* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        // The list takes its natural height up to 240 pixels and scrolls beyond that.
        gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 240);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), users_);
        gtk_box_append(GTK_BOX(card), scroller);
    }

    void build_sessions(GtkWidget* card) {
        const auto list = ipc::find_all_sessions();
        // Unusable session entries are only logged, never offered.
        for (const auto& skipped : list.skipped)
            std::fprintf(stderr, "sentrel-greeter-gtk: session entry %s skipped: %s\n", skipped.path.c_str(),
                         skipped.reason.c_str());
        std::vector<const char*> names;
        for (const auto& session : list.sessions)
            if (session.offered()) {
                session_ids_.push_back(session.id);
                session_names_.push_back(session.display_name());
            }
        // Without any offered session, sessions_ stays null and chosen_session() returns nothing.
        if (session_ids_.empty()) return;  // the daemon's default command runs
        // The pointers point into session_names_, which is not changed afterwards. The array ends
        // with nullptr, as gtk_drop_down_new_from_strings expects.
        for (const auto& name : session_names_) names.push_back(name.c_str());
        names.push_back(nullptr);
        sessions_ = gtk_drop_down_new_from_strings(names.data());
        gtk_accessible_update_property(GTK_ACCESSIBLE(sessions_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Session", -1);
        auto* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        auto* label = gtk_label_new("Session");
        gtk_widget_add_css_class(label, "subtle");
        gtk_widget_set_hexpand(sessions_, TRUE);
        gtk_box_append(GTK_BOX(row), label);
        gtk_box_append(GTK_BOX(row), sessions_);
        gtk_box_append(GTK_BOX(card), row);
    }

    void build_power(GtkWidget* card) {
        auto* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_add_css_class(row, "power");
        gtk_widget_set_halign(row, GTK_ALIGN_END);
        gtk_widget_set_margin_top(row, 8);
        struct Button {
            const char* label;
            const char* confirm;  // nullptr: no confirmation
            ipc::Request request;
        };
        // Static storage keeps each Button alive for the whole program, so the pointer stored on
        // its widget stays valid.
        static const Button buttons[] = {
            {"Suspend", nullptr, ipc::Suspend{}},
            {"Restart", "Restart the computer now?", ipc::Reboot{}},
            {"Power Off", "Power off the computer now?", ipc::PowerOff{}},
        };
        for (const auto& b : buttons) {
            auto* button = gtk_button_new_with_mnemonic(b.label);
            // The const_cast is needed only because object data is an untyped pointer.
            g_object_set_data(G_OBJECT(button), "power", const_cast<Button*>(&b));
            g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer self) {
                                 auto* b = static_cast<const Button*>(g_object_get_data(G_OBJECT(button), "power"));
                                 static_cast<Greeter*>(self)->power(b->confirm, b->label, b->request);
                             }),
                             this);
            gtk_box_append(GTK_BOX(row), button);
        }
        gtk_box_append(GTK_BOX(card), row);

        // The confirmation row is built once and reused; power() sets its text and the label of
        // the confirming button.
        confirm_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        confirm_text_ = gtk_label_new("");
        gtk_widget_set_hexpand(confirm_text_, TRUE);
        gtk_label_set_xalign(GTK_LABEL(confirm_text_), 0);
        auto* no = gtk_button_new_with_label("Cancel");
        confirm_yes_ = gtk_button_new_with_label("");
        gtk_widget_add_css_class(confirm_yes_, "destructive-action");
        g_signal_connect(no, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                             static_cast<Greeter*>(self)->close_confirmation();
                         }),
                         this);
        g_signal_connect(confirm_yes_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                             auto* g = static_cast<Greeter*>(self);
                             g->close_confirmation();
                             // Closing first restores the focus; pending_power_ holds the request
                             // that power() stored.
                             g->send_power(g->pending_power_);
                         }),
                         this);
        gtk_box_append(GTK_BOX(confirm_), confirm_text_);
        gtk_box_append(GTK_BOX(confirm_), no);
        gtk_box_append(GTK_BOX(confirm_), confirm_yes_);
        gtk_widget_set_visible(confirm_, FALSE);
        gtk_box_append(GTK_BOX(card), confirm_);
    }

    void power(const char* confirm, const char* label, const ipc::Request& request) {
        // With no confirmation text, as for Suspend, the request is sent at once.
        if (!confirm) {
            send_power(request);
            return;
        }
        // Copied, so the confirming button sends the request that was last chosen.
        pending_power_ = request;
        gtk_label_set_text(GTK_LABEL(confirm_text_), confirm);
        gtk_button_set_label(GTK_BUTTON(confirm_yes_), label);
        gtk_widget_set_visible(confirm_, TRUE);
        gtk_widget_grab_focus(confirm_yes_);
    }

    void close_confirmation() {
        gtk_widget_set_visible(confirm_, FALSE);
        // Focus goes back to the newest answer entry while a login runs, and to the name entry
        // otherwise.
        gtk_widget_grab_focus(login_.running() && !answer_entries_.empty() ? answer_entries_.back() : user_entry_);
    }

    void send_power(const ipc::Request& request) {
        // A power request is the first and only request of its connection;
        // the daemon answers nothing and closes it.
        auto fd = ipc::connect_socket(socket_);
        if (!fd) {
            std::fprintf(stderr, "sentrel-greeter-gtk: connect %s: %s\n", socket_.c_str(), fd.error().text().c_str());
            say(end_text(End::DaemonGone), "error");
            return;
        }
        // The descriptor is closed whether or not the write succeeded.
        if (auto sent = ipc::write_request(*fd, request); !sent) {
            std::fprintf(stderr, "sentrel-greeter-gtk: power request: %s\n", sent.error().text().c_str());
            say(end_text(End::DaemonGone), "error");
        }
        ::close(*fd);
    }

    void begin() {
        // One login at a time: Enter or a row click during a login does nothing.
        if (login_.running()) return;
        const char* text = gtk_editable_get_text(GTK_EDITABLE(user_entry_));
        std::string name = text ? text : "";
        const auto first = name.find_first_not_of(" \t");
        if (first == std::string::npos) return;
        // Trims spaces and tabs at both ends, so "  alice\t" becomes "alice"; a name of blanks
        // alone has already returned above.
        name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
        user_ = name;
        clear_prompts();
        say("", nullptr);
        // The inputs are disabled before start(). A failed start has already called ended(), which
        // re-enabled them through back_to_user, so the early return leaves the screen usable.
        gtk_widget_set_sensitive(user_entry_, FALSE);
        if (users_) gtk_widget_set_sensitive(users_, FALSE);
        if (sessions_) gtk_widget_set_sensitive(sessions_, FALSE);
        if (!login_.start(socket_, user_, chosen_session())) return;
        // Each readable event reads exactly one response; the watch keeps firing while the login
        // runs.
        watch_ = g_unix_fd_add(login_.fd(), G_IO_IN, +[](gint, GIOCondition, gpointer self) -> gboolean {
            auto* g = static_cast<Greeter*>(self);
            g->login_.on_readable();
            // ended() removed the watch when the login is over.
            return g->login_.running() ? G_SOURCE_CONTINUE : (g->watch_ = 0, G_SOURCE_REMOVE);
        }, this);
    }

    void answer(GtkWidget* entry) {
        // Only the newest entry of a running login may answer; activating an older one is ignored.
        if (!login_.running() || entry != answer_entries_.back()) return;
        const char* text = gtk_editable_get_text(GTK_EDITABLE(entry));
        std::string answer = text ? text : "";
        const bool secret = g_object_get_data(G_OBJECT(entry), "secret") != nullptr;
        // A secret answer is cleared from the entry before it is sent; a plain answer stays
        // visible.
        if (secret) gtk_editable_set_text(GTK_EDITABLE(entry), "");
        gtk_widget_set_sensitive(entry, FALSE);
        login_.answer(std::move(answer));
    }

    bool escape() {
        // Escape first closes an open confirmation and only otherwise cancels the login. Returning
        // true stops the key from propagating further.
        if (gtk_widget_get_visible(confirm_)) {
            close_confirmation();
            return true;
        }
        if (!login_.running()) return false;
        login_.cancel();
        return true;
    }

    void back_to_user(const std::string& text) {
        clear_prompts();
        // An empty text hides the message and leaves it unstyled.
        say(text, text.empty() ? nullptr : "error");
        gtk_widget_set_sensitive(user_entry_, TRUE);
        if (users_) gtk_widget_set_sensitive(users_, TRUE);
        if (sessions_) gtk_widget_set_sensitive(sessions_, TRUE);
        gtk_widget_grab_focus(user_entry_);
        gtk_editable_set_position(GTK_EDITABLE(user_entry_), -1);
    }

    void clear_prompts() {
        while (GtkWidget* child = gtk_widget_get_first_child(prompts_)) gtk_box_remove(GTK_BOX(prompts_), child);
        // Cleared together with the widgets, since update_caps() and answer() read this list.
        answer_entries_.clear();
        update_caps();
    }

    void say(const std::string& text, const char* kind) {
        gtk_widget_remove_css_class(message_, "info");
        gtk_widget_remove_css_class(message_, "error");
        // kind is a CSS class name, or null for no style.
        if (kind) gtk_widget_add_css_class(message_, kind);
        gtk_label_set_text(GTK_LABEL(message_), text.c_str());
        gtk_widget_set_visible(message_, !text.empty());
    }

    std::optional<std::string> chosen_session() const {
        if (!sessions_) return std::nullopt;
        const guint i = gtk_drop_down_get_selected(GTK_DROP_DOWN(sessions_));
        // An index past the list, such as GTK_INVALID_LIST_POSITION when nothing is selected,
        // means no session.
        if (i >= session_ids_.size()) return std::nullopt;
        return session_ids_[i];
    }

    // The user's last session, or the first one, follows the name typed.
    void preselect_session() {
        if (!sessions_) return;
        const char* text = gtk_editable_get_text(GTK_EDITABLE(user_entry_));
        // Uses the raw text as typed, without trimming.
        const auto last = remembered_.session_of(text ? text : "");
        guint pick = 0;
        // If the same id appears twice, the later index wins. Without a remembered session, or
        // when it is no longer offered, the first entry is picked.
        if (last)
            for (guint i = 0; i < session_ids_.size(); ++i)
                if (session_ids_[i] == *last) pick = i;
        gtk_drop_down_set_selected(GTK_DROP_DOWN(sessions_), pick);
    }

    void update_caps() {
        // Warns only while Caps Lock is on and a secret entry can still be typed in.
        bool on = keyboard_ && gdk_device_get_caps_lock_state(keyboard_);
        bool secret_open = false;
        for (GtkWidget* w : answer_entries_)
            if (gtk_widget_get_sensitive(w) && g_object_get_data(G_OBJECT(w), "secret")) secret_open = true;
        gtk_widget_set_visible(caps_, on && secret_open);
    }

    void tick() {
        GDateTime* now = g_date_time_new_now_local();
        if (!now) return;
        // Either format call may return null; an empty label is shown in that case.
        gchar* time = g_date_time_format(now, "%H:%M");
        gchar* date = g_date_time_format(now, "%A, %e %B %Y");
        gtk_label_set_text(GTK_LABEL(clock_), time ? time : "");
        gtk_label_set_text(GTK_LABEL(date_), date ? date : "");
        g_free(time);
        g_free(date);
        g_date_time_unref(now);
    }

    // The launcher learns that a window reached the screen through the file
    // it names; without it, it falls back to the console greeter.
    void announce_shown() {
        const char* path = std::getenv("SENTREL_GREETER_SHOWN");
        if (!path || !*path) return;
        // The environment string itself is the user data. Each map of the window writes the file
        // again, truncating it.
        g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             const char* path = static_cast<const char*>(data);
                             if (FILE* f = std::fopen(path, "w")) {
                                 std::fputs("shown\n", f);
                                 std::fclose(f);
                             }
                         }),
                         const_cast<char*>(path));
    }

    GtkApplication* app_;
    std::string socket_;
    Login login_;
    Remembered remembered_;
    std::string user_;
    // Defaults to the clock's epoch, far enough back that no busy reply is retried before the
    // first refusal.
    std::chrono::steady_clock::time_point refused_at_{};
    // Source id of the descriptor watch; 0 means no watch.
    guint watch_ = 0;

    GtkWidget* window_ = nullptr;
    GtkWidget* clock_ = nullptr;
    GtkWidget* date_ = nullptr;
    GtkWidget* users_ = nullptr;
    GtkWidget* user_entry_ = nullptr;
    GtkWidget* sessions_ = nullptr;
    GtkWidget* message_ = nullptr;
    GtkWidget* prompts_ = nullptr;
    GtkWidget* caps_ = nullptr;
    GtkWidget* confirm_ = nullptr;
    GtkWidget* confirm_text_ = nullptr;
    GtkWidget* confirm_yes_ = nullptr;
    GdkDevice* keyboard_ = nullptr;
    // A placeholder until power() stores a request that needs confirmation.
    ipc::Request pending_power_ = ipc::Cancel{};
    // The current login's entries in prompt order; back() is the one that may answer.
    std::vector<GtkWidget*> answer_entries_;
    std::vector<std::string> user_names_;
    std::vector<std::string> session_ids_;
    std::vector<std::string> session_names_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string socket = default_socket;
    // The environment overrides the default, and --socket overrides both.
    if (const char* env = std::getenv("SENTREL_SOCKET"); env && *env) socket = env;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socket = argv[++i];
        } else {
            // Any other argument, or --socket without a path, ends with status 2.
            std::fprintf(stderr, "Usage: sentrel-greeter-gtk [--socket PATH]\n");
            return 2;
        }
    }
    // GTK reads its own options from the command line; it gets none.
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    auto greeter = std::make_unique<Greeter>(app, socket);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication*, gpointer g) { static_cast<Greeter*>(g)->build(); }),
                     greeter.get());
    // Only the program name is passed on.
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    // The Greeter is destroyed before the application is released; its Login closes any descriptor
    // still open.
    greeter.reset();
    g_object_unref(app);
    return status;
}
