// Tests of the page in the real engine need a display (Xvfb in CI): GTK is initialised once
// for the whole test program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(nullptr, nullptr)) {
        g_printerr("%s: cannot open a display (run the tests under xvfb-run)\n", argv[0]);
        return 1;
    }
    return RUN_ALL_TESTS();
}
