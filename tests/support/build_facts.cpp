#include "support/build_facts.hpp"

namespace tbk::testing {

const char* tallowdesk_path() { return TBK_TALLOWDESK_PATH; }
const char* lorecask_mcp_path() { return TBK_LORECASK_MCP_PATH; }
const char* embed_gen_path() { return TBK_EMBED_GEN_PATH; }

bool address_sanitizer_on()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

} // namespace tbk::testing
