// kelvo-service: the reference location service that Ulvane talks to.
#include "server/Cli.h"

int main(int argc, char** argv)
{
    return kelvo::Main(argc, argv);
}
