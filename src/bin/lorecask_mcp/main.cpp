// The memory server that coding agents start. Until the memory subsystem arrives it only
// explains how it is called.
#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::fputs("usage: lorecask_mcp [mcp | project-mcp] [--db <memory.db>]\n"
               "  mcp          serve the session history over MCP (stdio)\n"
               "  project-mcp  serve the project facts over MCP (stdio)\n"
               "  (no mode)    the private line protocol\n"
               "  --db         database file; else $LORECASK_DB, else memory.db in the working folder\n",
               stderr);
    return 2;
}
