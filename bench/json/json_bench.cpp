// The in-place JSON reader and writer against cJSON on the same texts, in the
// same run. Each benchmark interleaves batches of both and reports:
//   zukron_ns  nanoseconds per operation of the in-place code (also the time column)
//   cjson_ns   nanoseconds per operation of the cJSON baseline
//   ratio      cjson_ns / zukron_ns (above 1: the in-place code is faster)
//
// Reader: jsonFindMember then jsonReadString of the object's last member, so the
// whole object is checked; baseline: cJSON_Parse, the member lookup, cJSON_Delete.
// Writer: a fresh status grown from 512 bytes by jsonPutString; baseline: the same
// object built with cJSON and printed unformatted.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zuerr/json_reader.h"
#include "zuerr/json_writer.h"
#include "zuerr/status.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 8;

// An object of about `size` bytes in the shape of the engine's answers: strings,
// numbers, booleans, nested objects and arrays; "target" comes last.
std::string makeObject(size_t size)
{
    std::string text = "{";
    for (int i = 0; text.size() + 40 < size; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
        case 0:
            text += "\"name" + n + "\":\"value with \\\"escape\\\" " + n + "\",";
            break;
        case 1:
            text += "\"offset" + n + "\":-" + n + "123.5e-3,";
            break;
        case 2:
            text += "\"inst" + n + "\":{\"enabled\":true,\"prio\":" + n + "},";
            break;
        default:
            text += "\"list" + n + "\":[1,2,null,\"x\"],";
            break;
        }
    }
    return text + "\"target\":\"found it\"}";
}

template <typename Fn>
double timeBatch(Fn&& fn)
{
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i)
        fn();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void report(benchmark::State& state, double zukronNs, double cjsonNs)
{
    const double ops = static_cast<double>(state.iterations()) * kBatch;
    state.counters["zukron_ns"] = zukronNs / ops;
    state.counters["cjson_ns"] = cjsonNs / ops;
    state.counters["ratio"] = zukronNs > 0 ? cjsonNs / zukronNs : 0;
}

void BM_MemberLookup(benchmark::State& state)
{
    const std::string text = makeObject(static_cast<size_t>(state.range(0)));
    state.SetLabel(std::to_string(text.size()) + " bytes");
    double zukronNs = 0, cjsonNs = 0;
    for (auto _ : state) {
        const double z = timeBatch([&] {
            size_t length = 0;
            const char* v = jsonReadString(jsonFindMember(text.c_str(), "target"), nullptr, &length, nullptr);
            benchmark::DoNotOptimize(v);
            benchmark::DoNotOptimize(length);
            if (!v)
                std::abort();
        });
        const double c = timeBatch([&] {
            cJSON* root = cJSON_Parse(text.c_str());
            const char* v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, "target"));
            benchmark::DoNotOptimize(v);
            if (!v)
                std::abort();
            cJSON_Delete(root);
        });
        state.SetIterationTime(z * 1e-9 / kBatch);
        zukronNs += z;
        cjsonNs += c;
    }
    report(state, zukronNs, cjsonNs);
}
BENCHMARK(BM_MemberLookup)->Arg(1024)->Arg(16384)->UseManualTime();

void BM_WriterPutString(benchmark::State& state)
{
    const int members = static_cast<int>(state.range(0));
    std::vector<std::string> keys, values;
    for (int i = 0; i < members; ++i) {
        keys.push_back("member" + std::to_string(i));
        values.push_back("a value of moderate length, number " + std::to_string(i) + " \"quoted\"");
    }
    size_t written = 0;
    double zukronNs = 0, cjsonNs = 0;
    for (auto _ : state) {
        const double z = timeBatch([&] {
            zuerr_Status s{0, 0, defaultJsonResize, nullptr};
            JsonGrowHandler h{growJsonCallback, &s};
            char* c = reserveJson(&s, 2);
            for (int i = 0; i < members; ++i)
                c = jsonPutString(c, keys[i].c_str(), values[i].c_str(), &h);
            if (!c)
                std::abort();
            written = std::strlen(s.json);
            benchmark::DoNotOptimize(s.json);
            s.resize(&s, 0);
        });
        const double c = timeBatch([&] {
            cJSON* root = cJSON_CreateObject();
            for (int i = 0; i < members; ++i)
                cJSON_AddStringToObject(root, keys[i].c_str(), values[i].c_str());
            char* printed = cJSON_PrintUnformatted(root);
            if (!printed)
                std::abort();
            benchmark::DoNotOptimize(printed);
            cJSON_free(printed);
            cJSON_Delete(root);
        });
        state.SetIterationTime(z * 1e-9 / kBatch);
        zukronNs += z;
        cjsonNs += c;
    }
    state.SetLabel(std::to_string(written) + " bytes");
    report(state, zukronNs, cjsonNs);
}
BENCHMARK(BM_WriterPutString)->Arg(16)->Arg(256)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
