#pragma once
// Shell operations the page must not reach, whatever it sends: each is
// refused with "Command {name} not allowed by ACL". Shared by the bridge and
// the real-window tests.

#include <string>
#include <vector>

namespace qm::test {

inline const std::vector<std::string> kRefusedOperations = {
    // The app operations that change the application or its data stores.
    "plugin:app|app_hide", "plugin:app|app_show", "plugin:app|default_window_icon",
    "plugin:app|fetch_data_store_identifiers", "plugin:app|remove_data_store", "plugin:app|set_app_theme",
    "plugin:app|set_dock_visibility",
    // Every window operation that changes or creates a window.
    "plugin:window|center", "plugin:window|close", "plugin:window|create", "plugin:window|destroy",
    "plugin:window|hide", "plugin:window|show", "plugin:window|maximize", "plugin:window|minimize",
    "plugin:window|unmaximize", "plugin:window|unminimize", "plugin:window|toggle_maximize",
    "plugin:window|request_user_attention", "plugin:window|start_dragging", "plugin:window|start_resize_dragging",
    "plugin:window|set_title", "plugin:window|set_size", "plugin:window|set_position", "plugin:window|set_focus",
    "plugin:window|set_icon", "plugin:window|set_theme", "plugin:window|set_decorations",
    "plugin:webview|create_webview", "plugin:webview|create_webview_window", "plugin:webview|webview_close",
    "plugin:webview|webview_hide", "plugin:webview|webview_show", "plugin:webview|clear_all_browsing_data",
    "plugin:webview|print", "plugin:webview|reparent", "plugin:webview|set_webview_size",
    "plugin:opener|open_path", "plugin:process|restart",
    "plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|kill", "plugin:shell|stdin_write",
    // Granted by the default sets, refused here: the network outside the
    // update commands, files read by page script, faked program events,
    // menus and a tray this shell does not have.
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
    "plugin:updater|download_and_install", "plugin:image|from_path", "plugin:opener|reveal_item_in_dir",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:webview|internal_toggle_devtools", "plugin:menu|new",
    "plugin:menu|popup", "plugin:tray|new", "plugin:tray|set_icon",
    // Names no component has.
    "plugin:", "plugin:nothing|here", "plugin:dialog|Open", "plugin:dialog|open ",
};

}  // namespace qm::test
