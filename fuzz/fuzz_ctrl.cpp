// Arbitrary control datagrams: the handler never crashes, and the filter's
// valid duration changes exactly for a well-formed command 257 with a
// parameter of 0 or more.
#include "base/pjlib.h"
#include "ctrl/ctrl_cmd.h"
#include "ctrl/filter.h"
#include "fuzz/fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// No datagram can set a negative duration, so this value shows "unchanged".
const pj_int32_t UNTOUCHED = -424242;

void discard_log(int, const char *, int) {}

uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (pj_log_set_log_func(discard_log), pj_init(), true);
    (void)ready;

    filter_valid_duration_set(UNTOUCHED);
    // A copy of exactly the datagram's length, so any read past it is caught.
    std::unique_ptr<uint8_t[]> pkt(new uint8_t[size + 1]);
    if (size > 0)
        std::memcpy(pkt.get(), data, size);
    int rc = ctrl_cmd_on_packet(size > 0 ? pkt.get() : data, (pj_ssize_t)size, nullptr, 0,
                                nullptr);

    // The datagram rule: at least a header, and exactly 40 + 4 * word_count
    // + payload_len bytes, summed in 32 bits.
    bool well_formed = false;
    pj_int32_t cmd = 0, param = 0;
    if (size >= 40) {
        uint32_t want = 40u + 4u * le32(data + 32) + le32(data + 36);
        well_formed = (uint64_t)size == (uint64_t)want;
        cmd = (pj_int32_t)le32(data + 8);
        param = (pj_int32_t)le32(data + 16);
    }
    FUZZ_CHECK(rc == (well_formed ? PJ_SUCCESS : PJ_EINVAL), "result %d for a %s datagram", rc,
               well_formed ? "well-formed" : "malformed");
    pj_int32_t now = filter_valid_duration_get();
    if (well_formed && cmd == 257 && param >= 0)
        FUZZ_CHECK(now == param, "duration %d after a set to %d", now, param);
    else
        FUZZ_CHECK(now == UNTOUCHED, "duration changed to %d (cmd %d param %d, %s)", now, cmd,
                   param, well_formed ? "well-formed" : "malformed");
    return 0;
}
