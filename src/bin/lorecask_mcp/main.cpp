// The memory server that coding agents start: MCP over standard input and output ("mcp",
// "project-mcp"), or the private line protocol without a mode word.
#include "mcp_server/server.hpp"

int main(int argc, char** argv)
{
    return tbk::lorecask_mcp::run_server(argc, argv);
}
