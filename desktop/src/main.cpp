// ostrel-desktop: the desktop app.
#include "lib/gtk/app.h"

int main() { return ostrel::lib::run(); }
