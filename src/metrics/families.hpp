#pragma once
// Building metric families by hand, for values read at scrape time.

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

prometheus::ClientMetric sample(double value, prometheus::MetricType type, const Labels& labels = {});

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                std::vector<prometheus::ClientMetric> metrics);

// One unlabelled gauge or counter.
prometheus::MetricFamily gauge(std::string name, std::string help, double value);
prometheus::MetricFamily counter(std::string name, std::string help, double value);

// The text exposition format (version 0.0.4) of these families.
std::string serialize(const std::vector<prometheus::MetricFamily>& families);

// Its Content-Type.
inline constexpr const char* exposition_content_type = "text/plain; version=0.0.4";

}  // namespace qv::metrics
