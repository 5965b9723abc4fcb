// The page tests need a display (Xvfb in CI): GTK is initialised once for the whole program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(nullptr, nullptr)) {
        g_printerr("page tests: cannot open a display (run them under xvfb-run)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
