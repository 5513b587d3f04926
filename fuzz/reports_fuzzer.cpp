// Arbitrary input reports, through the whole read path: the emulated card
// sends them on its socket, the library's reader reads, queues and decodes
// them, and the calls hand them out.  Checked for every input:
//  - each report of 16 bytes comes out of hidcard_recv_raw unchanged and in
//    order, none lost;
//  - status reports and the three answers land in the cached values (the
//    getters) and in hidcard_recv's StatusBlock as their formats say, and
//    reports of any other type change nothing;
//  - hidcard_decode_report decodes each report of the four types to the
//    same values, and refuses every other type;
//  - a report of any other length fails the card with the short-read text
//    (its length plus one), the reports before it still queued, and the card
//    closes cleanly.
//
// Input: a sequence of reports.  A byte 0xC0..0xFF starts a report of
// (byte & 0x3F) + 1 bytes; any other byte starts a 16-byte report with that
// byte as its type.  A report cut short by the end of the input is padded
// with zeros.
#include "fuzz_card.h"
#include "hidcard/protocol.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using hidfuzz::FuzzCard;
constexpr int kCard = FuzzCard::kCard;
constexpr std::size_t kMaxReports = 30; // with the marker, within the ring of 32

struct Report {
    std::uint8_t bytes[64] = {};
    std::size_t len = 0;
};

std::vector<Report> Split(const std::uint8_t *data, std::size_t size) {
    std::vector<Report> out;
    std::size_t i = 0;
    while (i < size && out.size() < kMaxReports) {
        Report r;
        const std::uint8_t b = data[i];
        if (b >= 0xC0) {
            r.len = (b & 0x3F) + 1u;
            ++i;
        } else {
            r.len = hidcard::kInputReportSize;
        }
        const std::size_t take = std::min(r.len, size - i);
        std::memcpy(r.bytes, data + i, take);
        i += take;
        out.push_back(r);
    }
    return out;
}

// The cached values the getters show.
struct Cached {
    int pwmMode[2], digitalMode[8], minInterval, maxInterval;
    int digitalOut, pwm[2], debounce[5];
    bool operator==(const Cached &) const = default;

    static Cached Read() {
        Cached c;
        for (int i = 0; i < 2; ++i) {
            c.pwmMode[i] = hidcard_get_pwm_mode(kCard, i);
            c.pwm[i] = hidcard_get_pwm_out(kCard, i);
        }
        for (int i = 0; i < 8; ++i)
            c.digitalMode[i] = hidcard_get_digital_mode(kCard, i);
        c.minInterval = hidcard_get_min_report_interval(kCard);
        c.maxInterval = hidcard_get_max_report_interval(kCard);
        c.digitalOut = hidcard_get_digital_out_all(kCard);
        for (int i = 0; i < 5; ++i)
            c.debounce[i] = hidcard_get_debounce_time(kCard, i);
        return c;
    }

    // What a report does to them, read from its bytes by the report formats.
    void Apply(const std::uint8_t *r) {
        auto be = [r](int at) { return r[at] << 8 | r[at + 1]; };
        switch (r[0]) {
        case 2:
            for (int i = 0; i < 2; ++i)
                pwmMode[i] = r[1] >> (2 * i) & 3;
            for (int i = 0; i < 8; ++i)
                digitalMode[i] = be(2) >> (2 * i) & 3;
            minInterval = be(4);
            maxInterval = be(6);
            break;
        case 3:
            digitalOut = r[2];
            pwm[0] = be(4);
            pwm[1] = be(6);
            break;
        case 4:
            for (int i = 0; i < 5; ++i)
                debounce[i] = be(2 + 2 * i);
            break;
        default:
            break;
        }
    }

    // What hidcard_decode_report made of an answer does the same to them.
    void Take(const HidcardReport &d) {
        switch (d.type) {
        case HIDCARD_REPORT_CONFIG1:
            for (int i = 0; i < 2; ++i)
                pwmMode[i] = d.config.pwmMode[i];
            for (int i = 0; i < 8; ++i)
                digitalMode[i] = d.config.digitalMode[i];
            minInterval = d.config.minReportInterval;
            maxInterval = d.config.maxReportInterval;
            break;
        case HIDCARD_REPORT_OUTPUT:
            digitalOut = d.output.digital;
            pwm[0] = d.output.pwm[0];
            pwm[1] = d.output.pwm[1];
            break;
        case HIDCARD_REPORT_COUNTER_DEBOUNCE:
            for (int i = 0; i < 5; ++i)
                debounce[i] = d.debounce.time[i];
            break;
        default:
            break;
        }
    }
};

// The decoder knows exactly the four types, and reads a status report's
// fields as the formats say.
void CheckDecoded(const std::uint8_t *r, Cached &decoded) {
    HidcardReport d;
    d.size = sizeof d;
    const bool known = r[0] >= HIDCARD_REPORT_STATUS && r[0] <= HIDCARD_REPORT_COUNTER_DEBOUNCE;
    FUZZ_CHECK((hidcard_decode_report(r, &d) == 0) == known, "decoding type %d: %s", r[0],
               hidcard_last_error());
    if (!known)
        return;
    FUZZ_CHECK(d.type == r[0], "decoded type %d of a report of type %d", d.type, r[0]);
    decoded.Take(d);
    if (r[0] != HIDCARD_REPORT_STATUS)
        return;
    auto be = [r](int at) { return r[at] << 8 | r[at + 1]; };
    FUZZ_CHECK(d.status.type == 1 && d.status.digitalIn == r[1], "decoded status header");
    for (int i = 0; i < 2; ++i)
        FUZZ_CHECK(d.status.analogIn[i] == be(2 + 2 * i), "decoded analog %d", i);
    for (int i = 0; i < 5; ++i)
        FUZZ_CHECK(d.status.counter[i] == be(6 + 2 * i), "decoded counter %d", i);
}

FuzzCard &Card() {
    static FuzzCard card(/*silent=*/true); // only the reports of the input reach the library
    return card;
}

const std::uint8_t kMarker[16] = {0xEE, 'm', 'a', 'r', 'k'};

// Takes every queued report up to and including a marker sent now.
void Drain() {
    Card().sim().InjectReport(kCard, kMarker, sizeof kMarker);
    std::uint8_t got[16] = {};
    for (int i = 0; i < 40 && std::memcmp(got, kMarker, 16) != 0; ++i)
        FUZZ_CHECK(hidcard_recv_raw(kCard, got) == 0, "%s", hidcard_last_error());
    FUZZ_CHECK(std::memcmp(got, kMarker, 16) == 0, "the marker never came");
    if (hidcard_poll(kCard) == 1)
        FUZZ_CHECK(hidcard_recv(kCard, nullptr) == 0, "%s", hidcard_last_error());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzCard &card = Card();
    if (hidcard_poll(kCard) < 0) {
        card.EnsureUsable();
        Drain(); // open's three answers
    }
    const std::vector<Report> reports = Split(data, size);
    Cached expected = Cached::Read();
    Cached decoded = expected;
    const std::uint8_t *lastStatus = nullptr;
    std::size_t sent = 0, badLen = 0;
    for (const Report &r : reports) {
        card.sim().InjectReport(kCard, r.bytes, r.len);
        if (r.len != hidcard::kInputReportSize) {
            badLen = r.len;
            break;
        }
        ++sent;
        expected.Apply(r.bytes);
        if (r.bytes[0] == 1)
            lastStatus = r.bytes;
    }

    std::uint8_t got[16];
    if (badLen != 0) {
        // Reports before the bad one come out in order until the reader has
        // failed; from then on the card refuses every call.
        std::size_t taken = 0;
        for (; taken <= sent && hidcard_recv_raw(kCard, got) == 0; ++taken)
            FUZZ_CHECK(taken < sent && std::memcmp(got, reports[taken].bytes, 16) == 0,
                       "raw report %zu differs", taken);
        char want[128];
        std::snprintf(want, sizeof want, "Short read from card %d - expected 17 but got %zu", kCard,
                      badLen + 1);
        FUZZ_CHECK(std::strcmp(hidcard_last_error(), want) == 0, "'%s' instead of '%s'",
                   hidcard_last_error(), want);
        FUZZ_CHECK(hidcard_poll(kCard) == -1 && std::strcmp(hidcard_last_error(), want) == 0,
                   "the failed card answers: %s", hidcard_last_error());
        FUZZ_CHECK(hidcard_close(kCard) == 0, "%s", hidcard_last_error());
        return 0;
    }

    card.sim().InjectReport(kCard, kMarker, sizeof kMarker);
    for (std::size_t i = 0; i < sent; ++i) {
        FUZZ_CHECK(hidcard_recv_raw(kCard, got) == 0, "report %zu: %s", i, hidcard_last_error());
        FUZZ_CHECK(std::memcmp(got, reports[i].bytes, 16) == 0, "raw report %zu differs", i);
        CheckDecoded(got, decoded);
    }
    FUZZ_CHECK(hidcard_recv_raw(kCard, got) == 0 && std::memcmp(got, kMarker, 16) == 0,
               "the marker did not come last");

    const Cached now = Cached::Read();
    FUZZ_CHECK(now == expected, "cached values differ from the answers sent");
    FUZZ_CHECK(decoded == expected, "the decoded answers differ from the answers sent");
    FUZZ_CHECK(hidcard_poll(kCard) == (lastStatus != nullptr ? 1 : 0), "poll disagrees");
    if (lastStatus != nullptr) {
        StatusBlock s;
        FUZZ_CHECK(hidcard_recv(kCard, &s) == 0, "%s", hidcard_last_error());
        auto be = [lastStatus](int at) { return lastStatus[at] << 8 | lastStatus[at + 1]; };
        FUZZ_CHECK(s.type == 1 && s.digitalIn == lastStatus[1], "status header differs");
        for (int i = 0; i < 2; ++i) {
            FUZZ_CHECK(s.analogIn[i] == be(2 + 2 * i), "status analog %d", i);
            FUZZ_CHECK(hidcard_get_analog_in(kCard, i) == (be(2 + 2 * i) & 0x3FF), "analog %d", i);
        }
        for (int i = 0; i < 5; ++i) {
            FUZZ_CHECK(s.counter[i] == be(6 + 2 * i), "status counter %d", i);
            FUZZ_CHECK(hidcard_get_counter(kCard, i) == be(6 + 2 * i), "counter %d", i);
        }
        FUZZ_CHECK(hidcard_get_digital_in_all(kCard) == lastStatus[1], "digital inputs");
    }
    return 0;
}
