// Arbitrary argument vectors through hidcardcmd's option parser: the input,
// cut at NUL bytes, is the arguments after the program name.  Checked: the
// parser never ends the process; accepted options print nothing and select
// a card 0..3; refused ones print ERROR lines, then the nine usage lines.
#include "fuzz_check.h"
#include "options.h"
#include "out_capture.h"
#include "output.h"

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

using namespace hidcardcmd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static hidfuzz::Capture capture;
    opterr = 0; // getopt's own diagnostics would only fill the fuzzer's log
    std::vector<std::string> words{"hidcardcmd"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (words.size() < 64)
        words.push_back(word);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    Options opt;
    {
        Output out(capture.fd());
        opt = parseOptions(static_cast<int>(words.size()), argv.data(), out);
        out.flush();
    }
    const std::string text = capture.Take();
    if (opt.ok) {
        FUZZ_CHECK(text.empty(), "accepted options printed '%s'", text.c_str());
        FUZZ_CHECK(opt.boardId >= 0 && opt.boardId <= 3, "card %d", opt.boardId);
        FUZZ_CHECK(!(opt.list && (opt.read || opt.command != nullptr)),
                   "-l with -r or -c accepted");
        return 0;
    }
    hidfuzz::CheckLines(text, {"ERROR", "INFO"});
    static const std::string usageStart = "INFO usage: hidcardcmd [options]\n";
    const std::size_t usage = text.rfind(usageStart);
    FUZZ_CHECK(usage != std::string::npos, "no usage text");
    FUZZ_CHECK(std::count(text.begin() + static_cast<long>(usage), text.end(), '\n') == 9,
               "the usage text is not the last nine lines");
    FUZZ_CHECK(text.find("INFO") == usage, "INFO lines before the usage text");
    return 0;
}
