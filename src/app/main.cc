#include <string>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"
#include "update/update.h"

int main(int argc, char** argv) {
    platform::limitAllocatorArenas();
    // Every part of the program takes the command line in UTF-8.
    std::vector<std::string> args = platform::commandLine(argc, argv);
    std::vector<char*> utf8;
    for (std::string& arg : args) {
        utf8.push_back(arg.data());
    }
    utf8.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = utf8.data();
    // The update's helpers run from the backup program, before and beside the terminal proper.
    if (auto status = update::runHelperMode(argc, argv)) {
        return *status;
    }
    return app::terminalMain(argc, argv);
}
