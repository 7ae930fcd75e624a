/*
 * Checks the base library's helpers one at a time: JSON reading and writing, digests and ciphers,
 * random values, errors, number and time texts, console logging, and the pieces that pace or guard
 * background work. Many tests run a table of inputs through one call and name the failing row in
 * the message. Expected values are literals, entries of the shared test vectors, or the answer of
 * a second route, such as a whole-input digest or the full JSON parser. Tests that log capture the
 * process-wide output streams, so their threads must have finished before the captured text is
 * read.
 */
#include <algorithm>
#include <set>
#include <thread>

#include "base/base.h"
#include "base/json_scan.h"
#include "test_support.h"

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::vectors;

// Every way a text can fail to be a document is an error value, never an exception: outside
// input reaches this parser on the broker's delivery thread and at start-up.
TEST(JsonText, EveryFailureIsAnErrorValue) {
    // Builds arrays inside arrays: depth 2 gives [[]]. The text is balanced, so a refusal can come
    // only from the depth and not from the syntax.
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    // The two depth rows at kMaxJsonDepth and one past it pin the bound as inclusive: 64 levels
    // parse, 65 do not. In the row with an object around 100 arrays the nesting starts inside a
    // value. 1e400 is sound JSON but larger than a double can hold.
    struct Case {
        std::string text;
        std::string error;  // a part of the message; empty: parses
    } cases[] = {
        {R"({"code":1e400})", "number overflow"},
        {R"({"code":-1e400})", "number overflow"},
        {R"({"code":1)", "syntax error"},
        {nested(base::kMaxJsonDepth), ""},
        {nested(base::kMaxJsonDepth + 1), "nesting deeper than 64 levels"},
        {nested(50000), "nesting deeper than 64 levels"},
        {R"({"a":)" + nested(100) + "}", "nesting deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        // Both document types are read, since sorted and insertion-ordered documents are separate
        // instantiations of the parser template and must refuse the same texts.
        auto plain = base::parseJsonText<nlohmann::json>(c.text);
        auto ordered = base::parseJsonText<nlohmann::ordered_json>(c.text);
        // Cut to 40 bytes because the deepest row is 100,000 characters long and would flood a
        // failure message.
        const std::string label = c.text.substr(0, 40);
        if (c.error.empty()) {
            EXPECT_FALSE(plain.error) << label << ": " << plain.error.message();
            EXPECT_FALSE(ordered.error) << label;
        } else {
            EXPECT_THAT(plain.error.message(), ::testing::HasSubstr(c.error)) << label;
            EXPECT_THAT(ordered.error.message(), ::testing::HasSubstr(c.error)) << label;
        }
    }
}

TEST(JsonWriter, EscapesTextsLikeTheGoEncoder) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("\0", 1), R"("\u0000")"},
        {"中文 ü", "\"中文 ü\""},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
        {"😀", "\"😀\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::jsonQuote(c.in), c.want) << c.in;
    }
}

TEST(JsonWriter, CompactFormSortsKeysAndKeepsNumbersShort) {
    // The keys are given out of order on purpose. The plain json type keeps them sorted by byte,
    // which puts "Z" before "a" and "app_time" before "app_ver".
    json v = {{"b", 1},
              {"a", "x"},
              {"app_ver", 2.1},
              {"app_time", 1700000000},
              {"Z", nullptr},
              {"n", json::array({true, false, -3, 0.5})},
              {"o", json::object()}};
    // 2.1 must come out in its shortest form and not as 2.1000000000000001, and no spaces may
    // appear, since the whole text is compared.
    EXPECT_EQ(base::jsonCompact(v),
              R"({"Z":null,"a":"x","app_time":1700000000,"app_ver":2.1,"b":1,)"
              R"("n":[true,false,-3,0.5],"o":{}})");
}

TEST(JsonWriter, FloatsUseExponentsOnlyOutsidePlainRange) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {2.1, "2.1"},    {100, "100"},       {0, "0"},       {1e20, "100000000000000000000"},
        {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {-2.5e-10, "-2.5e-10"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base::jsonCompact(json(c.v)), c.want);
    }
}

TEST(JsonWriter, IndentedFormKeepsInsertionOrder) {
    // The ordered type is needed here, as plain json would sort the keys and "z" could not stay
    // first.
    ordered_json v = ordered_json::object();
    v["z"] = "1";
    v["a"] = ordered_json::array({1, ordered_json::object({{"k", false}})});
    v["e"] = ordered_json::array();
    v["o"] = ordered_json::object();
    // Each level adds two spaces, and empty arrays and objects stay on one line as [] and {}.
    EXPECT_EQ(base::jsonIndent(v),
              "{\n  \"z\": \"1\",\n  \"a\": [\n    1,\n    {\n      \"k\": false\n    }\n  ],\n"
              "  \"e\": [],\n  \"o\": {}\n}");
}

TEST(Crypto, MatchesIndependentKnownAnswers) {
    const auto& v = vectors();
    EXPECT_EQ(base::sha256Hex(v["sha256"]["text"].get<std::string>()),
              v["sha256"]["hex"].get<std::string>());
    // The message is the first argument and the key the second. Swapping them still compiles, as
    // both are strings, but gives another digest.
    const auto& us = v["userSignature"];
    EXPECT_EQ(base::hmacSha256Hex(us["message"].get<std::string>(), us["key"].get<std::string>()),
              us["sign"].get<std::string>());
    // RFC 4231 case 6 (a key longer than the block is hashed first), and both empty.
    EXPECT_EQ(base::hmacSha256Hex("Test Using Larger Than Block-Size Key - Hash Key First",
                                  std::string(131, '\xaa')),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(base::hmacSha256Hex("", ""),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // The digest is taken over the two texts joined with nothing between them, so a separator or
    // another order would change the result.
    const auto& mc = v["machineCode"];
    EXPECT_EQ(base::md5Hex(mc["mac"].get<std::string>() + mc["hostID"].get<std::string>()),
              mc["jiqima"].get<std::string>());
    EXPECT_EQ(base::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Crypto, StreamingSha256MatchesTheWholeInputDigest) {
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The multiplication alone repeats every 256 bytes. Adding i / 977 shifts the pattern as
        // it goes on, so chunks that are swapped, skipped or read twice are likely to change the
        // digest.
        big[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    }
    // SHA-256 works on blocks of 64 bytes. In the last row 63 bytes are held back, the next 2
    // complete a block and leave 1 over, and 64 more again complete a block with 1 left. Empty
    // pieces must change nothing, even when no other piece comes.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    } cases[] = {
        {"nothing", {}},
        {"only empty pieces", {"", "", ""}},
        {"one piece", {"abc"}},
        {"empty pieces between", {"", "a", "", "bc", ""}},
        {"one byte at a time", {"h", "e", "l", "l", "o"}},
        {"across a block boundary",
         {std::string(63, 'x'), std::string(2, 'y'), std::string(64, 'z')}},
    };
    for (const auto& c : cases) {
        base::Sha256 h;
        std::string whole;
        for (const auto& p : c.pieces) {
            h.update(p);
            whole += p;
        }
        EXPECT_EQ(h.finishHex(), base::sha256Hex(whole)) << c.name;
    }

    // A megabyte in odd-sized chunks, then the same object again for a second digest.
    base::Sha256 h;
    std::string_view rest = big;
    // Chunk sizes run 1, 8, 57, 400, 2801, 19608, 6215 and so on. The + 1 keeps the size from
    // being 0, which would loop forever, and the remainder keeps it at 65521 or less.
    for (size_t n = 1; !rest.empty(); n = n * 7 % 65521 + 1) {
        // The last chunk is cut to what is left, as remove_prefix must not be given more than the
        // view holds.
        size_t take = std::min(n, rest.size());
        h.update(rest.substr(0, take));
        rest.remove_prefix(take);
    }
    EXPECT_EQ(h.finishHex(), base::sha256Hex(big));
    // Finishing must also reset the object. If state from the megabyte stayed behind, this would
    // not be the plain digest of "abc".
    h.update("abc");
    EXPECT_EQ(h.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, AesCbcMatchesTheTokenVectorsAndRoundTrips) {
    const auto& v = vectors();
    // The same 16 bytes serve as key and as initialisation vector in every call here, which makes
    // the output repeatable and lets it be compared with a stored token.
    const std::string key = v["requestTokenKey"];
    for (const auto& e : v["envelope"]) {
        // This local does not hide the namespace: a name in front of :: is looked up only among
        // namespaces and types, so base::aes128CbcEncrypt below still resolves.
        const std::string base = e["base"];
        auto cipher = base::aes128CbcEncrypt(base, key, key);
        // An assertion that ends the test, because the next lines dereference the result.
        ASSERT_TRUE(cipher);
        EXPECT_EQ(base::hexEncode(*cipher), e["token"].get<std::string>()) << base;
        EXPECT_EQ(base::aes128CbcDecrypt(*cipher, key, key), base);
    }
    // Wrong sizes give an empty result. The key "short" has 5 bytes instead of 16, and the text in
    // the next line has 20, which is not a whole number of 16-byte blocks.
    EXPECT_FALSE(base::aes128CbcEncrypt("x", "short", "short"));
    EXPECT_FALSE(base::aes128CbcDecrypt("not a multiple of 16", key, key));
}

TEST(Crypto, Base64RoundTripsAndRejectsGarbage) {
    // Input lengths of 1, 2 and 3 bytes cover two, one and no padding signs. The last row has a
    // NUL and a high byte, so its length is given explicitly.
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64Encode(c.plain), c.encoded);
        EXPECT_EQ(base::base64Decode(c.encoded), c.plain);
    }
    // Three characters lack their padding and are refused, not completed. In the next line the
    // length is right but "!" is outside the alphabet.
    EXPECT_FALSE(base::base64Decode("abc"));
    EXPECT_FALSE(base::base64Decode("ab!d"));
}

TEST(Random, StringsUseTheAlphabetAndDiffer) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<char> seen;
    // 200 strings of 15 characters make the 3000 draws. The bound of 55 of the 62 characters
    // leaves slack, so an unlucky run does not fail the test.
    for (int i = 0; i < 200; ++i) {
        std::string s = base::randomString(15);
        ASSERT_EQ(s.size(), 15u);
        for (char c : s) {
            ASSERT_NE(alphabet.find(c), std::string::npos);
            seen.insert(c);
        }
    }
    EXPECT_GT(seen.size(), 55u);  // 3000 draws reach nearly every character
    EXPECT_NE(base::randomString(12), base::randomString(12));
    EXPECT_EQ(base::randomString(0), "");
}

TEST(Random, IntsStayInRange) {
    // The argument is an exclusive upper bound. Zero and negative bounds return 0 instead of
    // dividing by zero or failing, and with a bound of 1 the only value is 0.
    EXPECT_EQ(base::randInt(0), 0);
    EXPECT_EQ(base::randInt(-5), 0);
    EXPECT_EQ(base::randInt(1), 0);
    std::set<int> seen;
    for (int i = 0; i < 500; ++i) {
        int r = base::randInt(6);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 6);
        seen.insert(r);
    }
    // With 500 even draws, missing one of six values is practically impossible, so a smaller set
    // means that an end of the range is never reached.
    EXPECT_EQ(seen.size(), 6u);
}

TEST(Errors, WrapKeepsTheCause) {
    // A default-made error means "no error" and tests as false, which is how callers ask whether a
    // result failed.
    base::Error none;
    EXPECT_FALSE(none);
    base::Error cause("open x: No such file or directory");
    // The prefix and the cause's text are joined as they are, so the prefix must bring its own
    // colon and space.
    base::Error wrapped = base::Error::wrap("配置文件解析失败: ", cause);
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(wrapped.message(), "配置文件解析失败: open x: No such file or directory");
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->message(), cause.message());
    // The kind comes from the cause. This one was made without a kind, so it is Other.
    EXPECT_EQ(wrapped.kind(), base::ErrorKind::Other);
}

// Callers decide on the kind, which a wrap passes on whatever the wrapper's words are.
TEST(Errors, TheKindSurvivesWrapping) {
    const base::Error away("请求 x 失败: Couldn't connect to server", base::ErrorKind::ServiceAway);
    // Wrapped twice, so the kind has to pass through each layer and not only the first.
    const base::Error twice =
        base::Error::wrap("注册终端失败: ", base::Error::wrap("获取服务器配置失败: ", away));
    EXPECT_EQ(twice.kind(), base::ErrorKind::ServiceAway);
    EXPECT_EQ(base::Error(twice.message()).kind(), base::ErrorKind::Other)
        << "the same words without the kind decide nothing";
}

TEST(Numbers, ReadANumberAtTheStartAndIgnoreTheRest) {
    // Both readers get each text, and an empty optional means an error. "9.9" reads as 9 for the
    // integer, which stops at the point, while ".5" has no integer digit at all. Twenty nines
    // exceed the 64-bit range and are an error, not a clamped value, yet still read as a double.
    // Leading spaces, "inf" and "nan" are refused.
    struct Case {
        const char* text;
        std::optional<std::int64_t> integer;
        std::optional<double> number;
    } cases[] = {
        {"1700000000", 1700000000, 1700000000.0},
        {"-42xyz", -42, -42.0},
        {"+7", 7, 7.0},
        {"9.9", 9, 9.9},
        {".5", std::nullopt, 0.5},
        {"2.1\n", 2, 2.1},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, 99999999999999999999.0},
        // One sign at most.
        {"--5", std::nullopt, std::nullopt},
        {"+-5", std::nullopt, std::nullopt},
        {"--9223372036854775808", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto i = base::parseInt64(c.text);
        // The result is folded into an optional, so a failed read and a wrong value show up in the
        // same comparison.
        EXPECT_EQ(i.error ? std::nullopt : std::optional<std::int64_t>(i.value), c.integer)
            << "[" << c.text << "]";
        auto f = base::parseFloat64(c.text);
        EXPECT_EQ(f.error ? std::nullopt : std::optional<double>(f.value), c.number)
            << "[" << c.text << "]";
    }
}

TEST(Numbers, PlainDigitsOnly) {
    // Stricter than the readers above: the whole text must be digits, so "1a" and signs are
    // refused. Spaces around the number are allowed, however, and leading zeros do not matter.
    // 2147483647 is the largest int, and one more is refused instead of wrapping.
    struct Number {
        std::string text;
        std::optional<int> want;
    } numbers[] = {{"007", 7},
                   {" 12 ", 12},
                   {"0", 0},
                   {"+1", std::nullopt},
                   {"-1", std::nullopt},
                   {"1a", std::nullopt},
                   {"", std::nullopt},
                   {" ", std::nullopt},
                   {"\xd9\xa3", std::nullopt},
                   {"2147483647", 2147483647},
                   {"2147483648", std::nullopt}};
    for (const auto& n : numbers) {
        EXPECT_EQ(base::atoiStrict(n.text), n.want) << n.text;
    }
}

TEST(Text, DurationsInGosForm) {
    using std::chrono::seconds;
    // Once a larger unit appears, the smaller ones follow even when zero: 60 seconds is 1m0s and
    // not 1m.
    EXPECT_EQ(base::goDuration(seconds(1)), "1s");
    EXPECT_EQ(base::goDuration(seconds(32)), "32s");
    EXPECT_EQ(base::goDuration(seconds(60)), "1m0s");
    EXPECT_EQ(base::goDuration(seconds(90)), "1m30s");
    EXPECT_EQ(base::goDuration(seconds(3600)), "1h0m0s");
}

// China's time all year round, as a rule string that every C library reads.
class LocalTimeFixture : public ::testing::Test {
  protected:
    // In a POSIX zone rule the sign is reversed: CST-8 lies eight hours ahead of UTC.
    void SetUp() override { zone_.use("CST-8"); }

  private:
    // Held as a member so that the zone stays set through the test body. GoogleTest builds a new
    // fixture for each test.
    testing_support::ScopedZone zone_;
};

TEST_F(LocalTimeFixture, FormatsInTheLocalZone) {
    // 1700000000 is 22:13:20 UTC on 14 November. Eight hours more pass midnight, so a result in
    // UTC would differ in the date too.
    EXPECT_EQ(base::formatLocalDateTime(1700000000), "2023-11-15 06:13:20");
    EXPECT_EQ(base::formatLogStamp(1700000000), "2023/11/15 06:13:20");
}

TEST(Console, LogLinesCarryTheStampAndOneLineBreak) {
    ::testing::internal::CaptureStderr();
    base::logLine("[Main] a");
    // The caller's own line break must not be doubled, while the line before, given without one,
    // must gain it.
    base::logLine("[Main] b\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStdout();
    // This form goes to standard output, unlike logLine, and also gets a stamp and a line break.
    // print and println add no stamp, hence the bare "xy".
    base::logf("【更新】c");
    base::print("x");
    base::println("y");
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_THAT(
        err, testing_support::MatchesPattern(stamp + "\\[Main\\] a\n" + stamp + "\\[Main\\] b\n"));
    EXPECT_THAT(out, testing_support::MatchesPattern(stamp + "【更新】c\nxy\n"));
}

TEST(Console, LinesFromManyThreadsNeverInterleave) {
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The number is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                base::logLine(std::string(200, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::stringstream lines(::testing::internal::GetCapturedStderr());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // 20 bytes of stamp with its space, then 200 of text. The check ends the test on a
        // mismatch, since the next line indexes position 20.
        ASSERT_EQ(line.size(), 20u + 200u);
        // Each thread writes a single letter of its own, so one foreign letter in a line shows
        // that two writes were mixed.
        EXPECT_EQ(line.substr(20), std::string(200, line[20]));
        ++count;
    }
    EXPECT_EQ(count, 400);
}

TEST(StopSignal, SleepEndsEarlyWhenStopped) {
    std::stop_source stop;
    // True means the full time went by, false that a stop cut it short.
    EXPECT_TRUE(base::sleepFor(stop.get_token(), std::chrono::milliseconds(1)));
    std::thread t([&] { stop.request_stop(); });
    // The outcome is the same whether the stop comes before or during the wait. A sleep that
    // missed it would hold the test for an hour.
    EXPECT_FALSE(base::sleepFor(stop.get_token(), std::chrono::hours(1)));
    t.join();
}

// A flood is dropped past the limit and told once; once the queue has drained to half, the next
// flood is told again.
TEST(ByteBudget, DropsPastTheLimitAndTellsOncePerBurst) {
    using Take = base::ByteBudget::Take;
    base::ByteBudget budget(100);
    // The held total goes to 60 and then exactly 100, which still fits. Refused amounts are not
    // added, so after 40 are given back the total is 60: 50 more would make 110 and is dropped,
    // and 40 fits again.
    EXPECT_EQ(budget.take(60), Take::Fits);
    EXPECT_EQ(budget.take(40), Take::Fits);
    EXPECT_EQ(budget.take(1), Take::FirstDrop);
    EXPECT_EQ(budget.take(1), Take::Dropped);
    budget.give(40);  // 60 held: still above half
    EXPECT_EQ(budget.take(50), Take::Dropped);
    EXPECT_EQ(budget.take(40), Take::Fits);
    budget.give(60);
    budget.give(40);  // empty: the burst is over
    // 101 is over the limit even with nothing held. As it belongs to a new burst it is reported as
    // a first drop, and the full 100 still fits afterwards.
    EXPECT_EQ(budget.take(101), Take::FirstDrop);
    EXPECT_EQ(budget.take(100), Take::Fits);
}

// A broker's flood of messages that each end in a log line costs one line a second; the count of
// those left out goes with the next line, and a clock set back cannot silence the line.
TEST(LogLimiter, OneLineAnIntervalWithTheCountOfThoseLeftOut) {
    testing_support::FixedClock clock(1'000'000);
    base::LogLimiter limiter(clock, std::chrono::seconds(1));
    // With an interval of 1000 ms, "c" comes after 999 ms and is left out, while "d" comes after
    // exactly 1000 and carries the count 2 for "b" and "c". The count then starts again, so "f"
    // reports 1 and "g" none. For "h" the clock is 20 seconds behind the last line, and it is
    // logged at once.
    struct Step {
        std::int64_t atMillis;
        const char* line;
        std::optional<std::string> logged;
    } steps[] = {
        {1'000'000, "a", "a"},          {1'000'000, "b", std::nullopt},
        {1'000'999, "c", std::nullopt}, {1'001'000, "d", "d（上条之后另有 2 条同类记录已省略）"},
        {1'001'500, "e", std::nullopt}, {1'009'000, "f", "f（上条之后另有 1 条同类记录已省略）"},
        {1'020'000, "g", "g"},          {1'000'000, "h", "h"},  // set back
    };
    for (const auto& s : steps) {
        clock.set(s.atMillis);
        EXPECT_EQ(limiter.admit(s.line), s.logged) << s.line;
    }
}

// A fault thrown by a job used to reach the top of the lane's thread and end the process without
// a word. It is logged with a stack trace, and the lane goes on with the next job.
TEST(Lane, AFaultInAJobIsLoggedAndTheLaneGoesOn) {
    // The rows cover the library's own fault type, a standard exception, and one thrown inside the
    // standard library, whose wording differs between implementations, so only "vector" is looked
    // for.
    struct Case {
        const char* name;
        std::function<void()> job;
        const char* logged;
    } cases[] = {
        {"base::Fault", [] { throw base::Fault("crypto broke"); }, "crypto broke"},
        {"std::runtime_error", [] { throw std::runtime_error("state broke"); }, "state broke"},
        {"std::out_of_range", [] { std::vector<int>().at(3); }, "vector"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        // Declared outside the lane's block, because the jobs write to it through a reference and
        // it must outlive the lane. It is read only after the drain, so no lock is needed.
        std::vector<int> ran;
        {
            base::Lane lane;
            lane.post([&] { ran.push_back(1); });
            lane.post(c.job);
            lane.post([&] { ran.push_back(3); });
            // Waits for all three jobs. The block then ends the lane before the captured output is
            // collected.
            lane.drain();
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ran, (std::vector<int>{1, 3})) << c.name;
        EXPECT_THAT(err, ::testing::HasSubstr(std::string("[Lane] 发生未处理错误: ") + c.logged))
            << c.name;
        EXPECT_THAT(err, ::testing::HasSubstr("（该任务已放弃，终端继续运行）")) << c.name;
        // The trace: one frame a line between the error and the consequence.
        EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 3) << c.name << "\n" << err;
    }
}

TEST(Faults, CatchFaultsLogsTheFaultsOwnTrace) {
    ::testing::internal::CaptureStderr();
    const bool clean = base::catchFaults("Test", "", [] {});
    // The third argument is the consequence that closes the log entry. The checks below fix the
    // entry's start and its end and leave the trace between them open.
    const bool caught = base::catchFaults("Test", "（停止）", [] {
        base::Fault fault("raised here");
        throw fault;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(clean);
    EXPECT_FALSE(caught);
    EXPECT_THAT(err, ::testing::HasSubstr("[Test] 发生未处理错误: raised here\n"));
    EXPECT_THAT(err, ::testing::EndsWith("（停止）\n"));
}

// The quick reader gives the parser's events for the text it takes, and never takes a text the
// parser refuses: each text is read into a document both ways.
TEST(JsonScan, TakesOnlyWhatTheParserTakesAndReadsItAlike) {
    using Doc = nlohmann::ordered_json;
    // The first group is plain text for the quick reader, with a repeated key and -0 among it. An
    // 18-digit integer is in that group and a 19-digit one in the next, even though the latter
    // still fits 64 bits.
    const std::string texts[] = {
        R"({"a": 1, "b": [true, false, null, -7, 0, -0], "c": {"d": "e"}, "a": 2})",
        " \t\r\n[ ] ",
        R"(["esc \" \\ \/ \b \f \n \r \t", "\u0041\u00e9\u4e2d\uffff", "中文 ü 😀"])",
        "[123456789012345678]",
        "{}",
        "\"top\"",
        "7",
        // left to the parser: numbers it reads its own way, surrogates, bad syntax
        "[1.5]",
        "[1e3]",
        "[1234567890123456789]",
        "[18446744073709551616]",
        "[-]",
        "[01]",
        R"(["\ud83d\ude00"])",
        R"(["\ud800"])",
        R"(["\x"])",
        R"(["\u12"])",
        "[\"a\x01\"]",
        "[\"\xff\"]",
        "[\"\xc0\x80\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe2\x82\"]",
        "[1,]",
        "{\"a\" 1}",
        "{\"a\": 1,}",
        "[1] 2",
        "[tru]",
        "[nul]",
        "",
        "   ",
        "{\"a\": 1",
        "[\"open",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // A new document for each text, as a scan that gives up midway may leave a partly built
        // one behind.
        Doc scanned;
        // This builder belongs to nlohmann's detail namespace, so a library upgrade may change it.
        // The false turns off its exceptions.
        nlohmann::detail::json_sax_dom_parser<Doc> builder(scanned, false);
        const base::JsonScan outcome = base::scanPlainJson(text, builder);
        auto parsed = base::parseJsonText<Doc>(text);
        if (parsed.error) {
            // If the parser refuses a text, any outcome but Done is right. If the parser accepts
            // it and the quick reader does not finish, nothing is compared, as leaving a text to
            // the parser is allowed.
            EXPECT_NE(outcome, base::JsonScan::Done);
        } else if (outcome == base::JsonScan::Done) {
            EXPECT_EQ(scanned, parsed.value);
            EXPECT_EQ(scanned.dump(), parsed.value.dump());  // the kinds of numbers too
        }
    }
    // What the quick reader is for, it takes.
    for (const char* plain : {R"({"tasks": [{"id": 1, "mac": "aa", "enabled": true}]})",
                              R"(["a\u003cb\u0026", "唤醒"])"}) {
        Doc scanned;
        nlohmann::detail::json_sax_dom_parser<Doc> builder(scanned, false);
        // Without this check, a quick reader that took nothing at all would pass the loop above.
        EXPECT_EQ(base::scanPlainJson(plain, builder), base::JsonScan::Done) << plain;
    }
}
