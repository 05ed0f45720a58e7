/*
 * Fills the Prometheus client library's plain metric structs directly, with no registry or
 * collector behind them. A value becomes a sample, samples go under a name, help text and type in
 * a family, and serialize turns a list of families into the text a scrape receives. gauge and
 * counter take both steps at once for a single unlabelled value.
 */
#include "metrics/families.hpp"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace qv::metrics {

prometheus::ClientMetric sample(double value, prometheus::MetricType type, const Labels& labels) {
  prometheus::ClientMetric m;
  for (const auto& [name, v] : labels) m.label.push_back({name, v});
  // The serializer reads the member that matches the family's type, so pass the same type here and
  // to family().
  switch (type) {
    case prometheus::MetricType::Counter: m.counter.value = value; break;
    case prometheus::MetricType::Gauge: m.gauge.value = value; break;
    default: m.untyped.value = value; break;
  }
  return m;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                std::vector<prometheus::ClientMetric> metrics) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.metric = std::move(metrics);
  return f;
}

prometheus::MetricFamily gauge(std::string name, std::string help, double value) {
  return family(std::move(name), std::move(help), prometheus::MetricType::Gauge,
                {sample(value, prometheus::MetricType::Gauge)});
}

prometheus::MetricFamily counter(std::string name, std::string help, double value) {
  return family(std::move(name), std::move(help), prometheus::MetricType::Counter,
                {sample(value, prometheus::MetricType::Counter)});
}

std::string serialize(const std::vector<prometheus::MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace qv::metrics
