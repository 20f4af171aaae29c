// Entry point of the desktop program.
#include <cstdio>

int main() {
    std::fputs("cliptile: this build has the conversion core only; the window is not built yet.\n",
               stderr);
    return 1;
}
