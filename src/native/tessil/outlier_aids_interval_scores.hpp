// Anomaly labels, votes, element-wise means and interval scores.
#pragma once

#include "tessil/module.hpp"

namespace tessil::outlier_aids {

// `get_anomaly_label(cls, flag)`: ANOMALY for a true flag, NON_ANOMALY otherwise.
py::object anomaly_label(py::handle cls, const py::handle* args);

// `majority_vote(cls, anomaly_labels)`: [the most frequent label], None for no labels.
py::object majority_vote(Args& a);

// `average_listoflists(cls, listoflist)`: the element-wise means.
py::object average_listoflists(Args& a);

// `compute_PI_multiplier(self, conf_interval)`: ndtri((1 + conf_interval) / 2).
py::object compute_PI_multiplier(Args& a);

// `compute_score_from_interval(cls, prediction_interval, ground_truth, conf_interval)`:
// |ground truth - interval centre| / sigma.
py::object compute_score_from_interval(py::handle cls, const py::handle* args);

}  // namespace tessil::outlier_aids
