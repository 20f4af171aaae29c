// Entry point of the desktop program: runs the window until it is closed.
#include "app/entry.h"

int main(int argc, char* argv[]) {
    cliptile::main(argc, argv);
    return 0;
}
