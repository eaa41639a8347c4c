// The collector's per-request work outside the engine: the stored JSON form
// of values and the one-line rendering of a request in the Upload line.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/internal/service/any_value_json.h"
#include "server/internal/service/kvlist_text.h"

namespace {

using trelvin::proto::common::v1::AnyValue;
using trelvin::proto::common::v1::KeyValueList;

// A realistic mix of values as a training loop uploads them: scalars of
// every kind, a 10-element array and a 3-level nested list.
std::vector<AnyValue> Mix() {
  std::vector<AnyValue> vs;
  AnyValue v;
  v.set_string_value("experiment-42/run-7: loss plateaued");
  vs.push_back(v);
  v.set_int_value(1234567);
  vs.push_back(v);
  v.set_double_value(0.0123456789);
  vs.push_back(v);
  v.set_bool_value(true);
  vs.push_back(v);
  v.set_bytes_value(std::string(48, '\x7f'));
  vs.push_back(v);
  AnyValue arr;
  for (int i = 0; i < 10; ++i) arr.mutable_array_value()->add_values()->set_double_value(i * 0.37);
  vs.push_back(arr);
  AnyValue nested;
  auto* l1 = nested.mutable_kvlist_value()->add_values();
  l1->set_key("optimizer");
  auto* l2 = l1->mutable_value()->mutable_kvlist_value()->add_values();
  l2->set_key("adam");
  auto* l3 = l2->mutable_value()->mutable_kvlist_value();
  auto* lr = l3->add_values();
  lr->set_key("lr");
  lr->mutable_value()->set_double_value(3e-4);
  auto* betas = l3->add_values();
  betas->set_key("betas");
  betas->mutable_value()->mutable_array_value()->add_values()->set_double_value(0.9);
  betas->mutable_value()->mutable_array_value()->add_values()->set_double_value(0.999);
  vs.push_back(nested);
  return vs;
}

void BM_AnyValueJSON(benchmark::State& state) {
  const std::vector<AnyValue> vs = Mix();
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const AnyValue& v : vs) {
      out.clear();
      benchmark::DoNotOptimize(trelvin::service::AppendAnyValueJSON(v, &out));
      bytes += out.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AnyValueJSON);

// A request of about 1 MiB: 4096 pairs of the mix above plus strings.
KeyValueList OneMiBRequest() {
  const std::vector<AnyValue> vs = Mix();
  KeyValueList l;
  size_t size = 0;
  for (int i = 0; size < (1u << 20); ++i) {
    auto* kv = l.add_values();
    kv->set_key("metric/" + std::to_string(i));
    if (i % 2 == 0) {
      kv->mutable_value()->set_string_value(std::string(200, 'a' + i % 26));
    } else {
      *kv->mutable_value() = vs[static_cast<size_t>(i) % vs.size()];
    }
    size = l.ByteSizeLong();
  }
  return l;
}

void BM_UploadLineRendering1MiB(benchmark::State& state) {
  const KeyValueList l = OneMiBRequest();
  for (auto _ : state) {
    benchmark::DoNotOptimize(trelvin::service::RenderKeyValueList(&l));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(l.ByteSizeLong()));
  state.counters["request_bytes"] = static_cast<double>(l.ByteSizeLong());
}
BENCHMARK(BM_UploadLineRendering1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
