#include "ui_host/context.hpp"

#include "ui_host/embedded.hpp"

#include <fmt/format.h>

namespace tbk::ui_host {

AppContext generated_context()
{
    AppContext context;
    context.product_name = "Tallow Brook IDE";
    context.version = TBK_VERSION;
    context.package_name = "tallowdesk";
    context.description = "IDE léger multi-agents";
    context.identifier = "com.tallowbrook.ide";
    context.main_window = WindowConfig{
        .label = "main",
        .title = context.product_name,
        .width = 1280,
        .height = 800,
        .min_width = 800,
        .min_height = 560,
        .url = fmt::format("{}/index.html", page_origin),
    };
    context.content_security_policy = page_security_policy();
    return context;
}

} // namespace tbk::ui_host
