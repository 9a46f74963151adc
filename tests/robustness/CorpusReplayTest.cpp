// Replays the committed fuzz corpus of one target through that target's own checks, in
// the normal build and in every sanitizer stage, so the properties the fuzzers hold the
// parsers to (and every input a fuzzer once broke) are tested without clang. The target
// source is linked in; TAVVIK_CORPUS_DIR names its corpus folder and TAVVIK_REPLAY_SUITE
// the test suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> CorpusFiles()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(TAVVIK_CORPUS_DIR))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// TEST pastes its arguments unexpanded: one level more lets the suite name be a macro.
#define REPLAY_TEST(suite) TEST(suite, EveryCorpusInputKeepsTheTargetsProperties)

REPLAY_TEST(TAVVIK_REPLAY_SUITE)
{
    const auto files = CorpusFiles();
    ASSERT_FALSE(files.empty()) << TAVVIK_CORPUS_DIR;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A broken property aborts with its report; an escaping exception fails here.
        EXPECT_NO_THROW(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
}
