// The drag-and-drop tests need a display with the XTest extension (Xvfb in CI).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(nullptr, nullptr)) {
        g_printerr("drop tests: cannot open a display (run them under xvfb-run)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
