#include "shell/lib.hpp"

int main(int argc, char** argv)
{
    return tbk::run(argc, argv);
}
