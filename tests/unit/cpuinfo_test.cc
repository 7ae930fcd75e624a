// The processor facts from /proc/cpuinfo as ARM kernels write it: no "model name" on 64-bit
// kernels, the board's lines after the processors, no sockets or core numbers.
#include "platform/platform.h"
#include "test_support.h"

using testing_support::ScratchDir;

namespace {

// One processor entry of an ARM kernel, with `extra` lines after the processor line.
std::string armProcessor(int n, const std::string& extra = "") {
    // The extra lines go inside the entry, between the processor number and the rest, and the
    // empty line at the end closes the entry. Padding before the colon varies, as in "CPU
    // architecture: 8", which has no tab.
    return "processor\t: " + std::to_string(n) + "\n" + extra +
           "BogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
           "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\n"
           "CPU part\t: 0xd08\nCPU revision\t: 3\n\n";
}

std::string armProcessors(int count, const std::string& extra = "") {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += armProcessor(i, extra);
    }
    return out;
}

}  // namespace

// The cases fix which source names the processor. A "model name" line wins over the board's Model
// and Hardware lines, the old Processor line wins over Hardware, and Model wins over Hardware; the
// device tree serves when cpuinfo has none of them. Processor and processor are different keys:
// the older kernel has both and still counts one processor.
TEST(Cpuinfo, ArmKernelsLayouts) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        const char* deviceTreeModel;  // nullptr: none
        const char* maxKHz;           // nullptr: no cpufreq
        platform::ProcessorFacts want;
    } cases[] = {
        {"Raspberry Pi 4, 64-bit kernel: the board's model",
         armProcessors(4) +
             "Hardware\t: BCM2835\nRevision\t: c03114\nSerial\t\t: 100000002a5c4b3e\n"
             "Model\t\t: Raspberry Pi 4 Model B Rev 1.4\n",
         "Raspberry Pi 4 Model B Rev 1.4",
         "1800000",
         {"Raspberry Pi 4 Model B Rev 1.4", "4", "1800", "4"}},
        {"Raspberry Pi 3, 32-bit kernel: the processor's model name",
         armProcessors(4, "model name\t: ARMv7 Processor rev 4 (v7l)\n") +
             "Hardware\t: BCM2835\nRevision\t: a02082\nModel\t\t: Raspberry Pi 3 Model B Rev 1.2\n",
         nullptr,
         "1200000",
         {"ARMv7 Processor rev 4 (v7l)", "4", "1200", "4"}},
        {"older 32-bit kernel: one Processor line before the entries",
         "Processor\t: ARMv6-compatible processor rev 7 (v6l)\n" + armProcessors(1) +
             "Hardware\t: BCM2708\nRevision\t: 000e\n",
         nullptr,
         nullptr,
         {"ARMv6-compatible processor rev 7 (v6l)", "1", "", "1"}},
        {"board without a Model line: its Hardware",
         armProcessors(2) + "Hardware\t: Amlogic\n",
         nullptr,
         nullptr,
         {"Amlogic", "2", "", "2"}},
        {"mainline 64-bit kernel: the device tree's model",
         armProcessors(6),
         "Pine64 RockPro64 v2.1",
         "1416000",
         {"Pine64 RockPro64 v2.1", "6", "1416", "6"}},
        {"nothing names it", armProcessors(2), nullptr, nullptr, {"", "2", "", "2"}},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps one board's device tree or frequency file from answering
        // for the next, where nullptr means that the file does not exist.
        ScratchDir root;
        root.write("proc/cpuinfo", c.cpuinfo);
        if (c.deviceTreeModel != nullptr) {
            // The device tree's strings end with a NUL.
            root.write("proc/device-tree/model", std::string(c.deviceTreeModel) + '\0');
        }
        if (c.maxKHz != nullptr) {
            root.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
                       std::string(c.maxKHz) + "\n");
        }
        auto p = platform::queryProcessors(root.path());
        // A result is expected even when nothing names the processor; the name is then empty and
        // the counts are still given.
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->name, c.want.name) << c.name;
        EXPECT_EQ(p->cores, c.want.cores) << c.name;
        // The kernel file gives kHz and the result is in MHz, so 1800000 becomes "1800". Without
        // the file the text is empty, not "0".
        EXPECT_EQ(p->mhz, c.want.mhz) << c.name;
        EXPECT_EQ(p->physical, c.want.physical) << c.name;
        // With no socket lines, each processor entry counts as a physical one, so the same number
        // serves for the logical count: four entries give "4" and 4.
        EXPECT_EQ(platform::queryLogicalProcessors(root.path()),
                  static_cast<unsigned>(std::stoi(c.want.physical)))
            << c.name;
    }
}
