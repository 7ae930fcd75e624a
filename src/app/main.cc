#include "app/app.h"
#include "update/update.h"

int main(int argc, char** argv) {
    // The update's helpers run from the backup program, before and beside the terminal proper.
    if (auto status = update::runHelperMode(argc, argv)) {
        return *status;
    }
    return app::terminalMain(argc, argv);
}
