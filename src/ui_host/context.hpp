// The application context: the read-only description of the program that the window is built
// from (package information, the window "main", the page's address and security policy). Built
// once at start-up, on a thread of its own, and never changed. Depends on core only.
#pragma once

#include <string>

namespace tbk::ui_host {

/// The custom scheme of the embedded page and its one origin.
inline constexpr const char* page_scheme = "tbk";
inline constexpr const char* page_origin = "tbk://app";

/// The window "main", the only window.
struct WindowConfig {
    std::string label;      ///< "main".
    std::string title;      ///< Also the product name.
    int width = 0;          ///< Initial size, logical pixels.
    int height = 0;
    int min_width = 0;      ///< Minimum size; there is no maximum.
    int min_height = 0;
    std::string url;        ///< The page: index.html of the embedded files.
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string package_name;
    std::string description;
    std::string identifier; ///< Names the data root.
    WindowConfig main_window;
    std::string content_security_policy; ///< With the embedded scripts' hashes in script-src.
};

/// Builds the context of this build. Thread: any; called once, by start-up's context thread.
AppContext generated_context();

} // namespace tbk::ui_host
