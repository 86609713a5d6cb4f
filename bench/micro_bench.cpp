// In-memory receive path: the ring buffer, framing and on_rx_data copying
// payloads into the write buffer, with no socket and no file in the way.
#include "conn/kq_circ_buf.h"
#include "recv/file_receiver.h"
#include "recv/recv_msg.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

const pj_uint32_t MSG_LEN = 28673;  // the largest message a device should send
const pj_uint32_t DATA_HDR = 44;
const pj_uint32_t PAYLOAD = MSG_LEN - DATA_HDR;
// As many messages as fit the write buffer without a flush.
const int MSGS = RECV_WR_BUF_SIZE / PAYLOAD;

std::vector<pj_uint8_t> data_stream() {
    std::vector<pj_uint8_t> s((size_t)MSGS * MSG_LEN);
    for (int i = 0; i < MSGS; ++i) {
        pj_uint8_t *m = s.data() + (size_t)i * MSG_LEN;
        msg_header_fill(m, CMD_FILE_DATA, DATA_HDR);
        msg_put_u32(m + 36, PAYLOAD);  // payload_len
        msg_put_u32(m + 40, 1);        // file_id
        for (pj_uint32_t k = 0; k < PAYLOAD; ++k)
            m[DATA_HDR + k] = (pj_uint8_t)(i + k);
    }
    return s;
}

struct receiver {
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
    conn_module conn{};
    recv_file_ctx *ctx = nullptr;

    receiver() {
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        pool = pj_pool_create(&cp.factory, "bench", 8000, 8000, nullptr);
        conn.in_use = 1;
        conn.sock = PJ_INVALID_SOCKET;  // nothing is sent on this path
        recv_file_ctx_create(pool, &conn, "/nonexistent", nullptr, &ctx);
        ctx->state = RECV_FILE_OPEN;  // as after a file-begin answered 0
    }
    ~receiver() {
        pj_pool_release(pool);
        pj_caching_pool_destroy(&cp);
    }
};

// A write buffer's worth of data messages, received in chunks of range(0)
// bytes (102400: one slice of the connection's receive buffer).
void BM_OnRxData(benchmark::State &state) {
    const size_t chunk = (size_t)state.range(0);
    std::vector<pj_uint8_t> s = data_stream();
    receiver r;
    pj_log_set_level(0);
    for (auto _ : state) {
        for (size_t at = 0; at < s.size(); at += chunk) {
            size_t n = s.size() - at < chunk ? s.size() - at : chunk;
            on_rx_data(nullptr, r.ctx, s.data() + at, (pj_ssize_t)n);
        }
        if (r.ctx->wr_fill != (pj_uint32_t)MSGS * PAYLOAD || r.ctx->rx_ring->used != 0) {
            state.SkipWithError("payload not gathered");
            break;
        }
        r.ctx->wr_fill = 0;  // as a flush would, without the file
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}
BENCHMARK(BM_OnRxData)->Arg(102400)->Arg(MSG_LEN)->Arg(4096);

// The ring on its own: a message in, then out.
void BM_CircBufWriteRead(benchmark::State &state) {
    std::vector<pj_uint8_t> storage(KQ_CIRC_BUF_SIZE), in(MSG_LEN, 0x5A), out(MSG_LEN);
    kq_circ_buf ring;
    kq_circ_buf_init(&ring, storage.data(), KQ_CIRC_BUF_SIZE);
    for (auto _ : state) {
        kq_circ_buf_write(&ring, in.data(), MSG_LEN);
        kq_circ_buf_read(&ring, out.data(), MSG_LEN);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * MSG_LEN);
}
BENCHMARK(BM_CircBufWriteRead);

}  // namespace

BENCHMARK_MAIN();
