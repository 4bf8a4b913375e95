// The tunnel service's executable.
#include "KelvoTunnel/TunnelService.h"

int main(int argc, char** argv) {
    return kelvo::tunnelServiceMain(argc, argv, {});
}
