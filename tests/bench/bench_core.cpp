// Core arithmetic and display formatting: these run for every row a table
// shows and every line the merchant edits.
#include "core/decimal.hpp"
#include "core/formatting.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace kavori;

namespace {

// The vector is built on the first call and reused, so the benchmarks that fetch it before their
// loop don't time its construction. Both of them cycle through all ten texts and report an average
// over the mix, padded, exponent and non-numeric entries included; changing one entry shifts both
// figures.
const std::vector<std::string>& sample_texts() {
  static const std::vector<std::string> texts = {
      "120.00",      "  3  ", "0.1250", "1E+2", "-45.678",
      "99999999.99", "0.00",  "2.2500", "abc",  "12345678901234567890.123456"};
  return texts;
}

void BM_DecimalParse(benchmark::State& state) {
  const auto& texts = sample_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps by the remainder: with ten texts, i = 10 starts again at "120.00".
    benchmark::DoNotOptimize(Decimal::parse(texts[i++ % texts.size()]));
  }
}
BENCHMARK(BM_DecimalParse);

void BM_DecimalMultiply(benchmark::State& state) {
  // Operands are parsed ahead of the loop so that only the multiplication is timed. The parse
  // result is dereferenced unchecked, so these texts must be valid numbers.
  Decimal quantity = *Decimal::parse("3.5");
  Decimal price = *Decimal::parse("1234.5678");
  for (auto _ : state) benchmark::DoNotOptimize(quantity * price);
}
BENCHMARK(BM_DecimalMultiply);

// Each operand has 29 significant digits and the exact product 58, far more than a 128-bit integer
// holds.
void BM_DecimalMultiplyWide(benchmark::State& state) {
  Decimal a = *Decimal::parse("12345678901234567890.123456789");
  Decimal b = *Decimal::parse("98765432109876543210.987654321");
  for (auto _ : state) benchmark::DoNotOptimize(a * b);
}
BENCHMARK(BM_DecimalMultiplyWide);

void BM_DecimalQuantizeCents(benchmark::State& state) {
  Decimal v = *Decimal::parse("4320.987654");
  for (auto _ : state) benchmark::DoNotOptimize(v.round_to_cents());
}
BENCHMARK(BM_DecimalQuantizeCents);

// 100 / 3 never terminates in decimal, so the division cannot finish early on an exact quotient.
void BM_DecimalDivide(benchmark::State& state) {
  Decimal a = *Decimal::parse("100");
  Decimal b = *Decimal::parse("3");
  for (auto _ : state) benchmark::DoNotOptimize(a / b);
}
BENCHMARK(BM_DecimalDivide);

void BM_FormatDecimalDisplay(benchmark::State& state) {
  const auto& texts = sample_texts();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(format_decimal_display(texts[i++ % texts.size()]));
}
BENCHMARK(BM_FormatDecimalDisplay);

void BM_RecalculateInvoiceLinePrice(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(recalculate_invoice_line("3", "40.00", "0"));
}
BENCHMARK(BM_RecalculateInvoiceLinePrice);

void BM_RecalculateInvoiceLineFromAmount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(recalculate_invoice_line("3", "", "100.00"));
}
BENCHMARK(BM_RecalculateInvoiceLineFromAmount);

void BM_NormalizeTaskEditItems(benchmark::State& state) {
  std::vector<InvoiceLine> lines;
  // The index makes the first two fields differ from line to line, p0 to p19 for Arg(20).
  for (int i = 0; i < state.range(0); ++i)
    lines.push_back({"p" + std::to_string(i), "服务" + std::to_string(i), "现代服务", "", "", "2", "", "100.00"});
  for (auto _ : state) benchmark::DoNotOptimize(normalize_task_edit_items(lines));
  // Counting lines instead of calls makes the two sizes comparable: 1000 iterations at Arg(20)
  // count as 20000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NormalizeTaskEditItems)->Arg(1)->Arg(20);

void BM_FormatClientDatetime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(format_client_datetime("2026-07-28T09:32:04.123456+00:00"));
}
BENCHMARK(BM_FormatClientDatetime);

// Slashes and the trailing "下午" keep this text out of the ISO 8601 form used above.
void BM_FormatClientDatetimeUnparsable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(format_client_datetime("2026/07/28T09:32:04 下午"));
}
BENCHMARK(BM_FormatClientDatetimeUnparsable);

}  // namespace
