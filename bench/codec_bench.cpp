// Packet codec throughput: building one data packet and decoding one data
// reply, in the checksum and the CRC form, for payloads of 249 bytes (the
// default data budget) and 1014 bytes (a 1024-byte packet size with CRC
// frames). A plain memcpy of the same bytes runs beside them as the floor.
// Payload bytes are random, so about 3 in 8 of them are escaped in the
// checksum form.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "base/taskrecord.h"
#include "kvcmu/kvcmu.h"
#include "platform/support.h"
#include "support/codec_frames.h"

namespace {

kvtest::Bytes Payload(size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  kvtest::Bytes data(n);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

std::unique_ptr<TAG_CMUCHANNEL> Channel(bool crc, int payload) {
  std::unique_ptr<TAG_CMUCHANNEL> ch(new TAG_CMUCHANNEL());
  ch->nModel = KV_MODEL_KV510;
  snprintf(ch->szPortable, sizeof ch->szPortable, "A::\\");
  ch->bCrcProtocol = crc;
  ch->nMaxData = 2 * payload + 2;  // the whole payload fits one packet
  ch->pLog = nullptr;
  return ch;
}

void BM_BuildDataPacket(benchmark::State& state) {
  const bool crc = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  const kvtest::Bytes data = Payload(n);
  auto ch = Channel(crc, n);
  for (auto _ : state) {
    const int len = GetCmdDataPackage(ch.get(), PC_TRANXDATA, data.data(), n, false);
    benchmark::DoNotOptimize(len);
    if (ch->nDataTaken != n) state.SkipWithError("payload not taken whole");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_DecodeDataReply(benchmark::State& state) {
  const bool crc = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  auto ch = Channel(crc, n);
  GetCmdDataPackage(ch.get(), PC_TRANXDATA, "x", 1, false);
  const kvtest::Bytes reply = kvtest::PortableReply("Y", Payload(n), crc);
  for (auto _ : state) {
    memcpy(ch->rxBuf, reply.data(), reply.size());
    ch->nReplyLen = static_cast<int>(reply.size());
    BYTE code = KV_ETX;
    const int ok = DecodeCommData(ch.get(), code);
    benchmark::DoNotOptimize(ok);
    if (!ok || ch->nReplyLen != n) state.SkipWithError("reply rejected");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Memcpy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(1));
  const kvtest::Bytes data = Payload(n);
  std::unique_ptr<TAG_CMUCHANNEL> ch(new TAG_CMUCHANNEL());
  for (auto _ : state) {
    memcpy(ch->txBuf, data.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"crc", "payload"});
  for (int crc : {0, 1})
    for (int n : {249, 1014}) b->Args({crc, n});
}

BENCHMARK(BM_BuildDataPacket)->Apply(Sizes);
BENCHMARK(BM_DecodeDataReply)->Apply(Sizes);
BENCHMARK(BM_Memcpy)->ArgNames({"crc", "payload"})->Args({0, 249})->Args({0, 1014});

}  // namespace

BENCHMARK_MAIN();
