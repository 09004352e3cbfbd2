#include "tessil/runner_result.hpp"

namespace tessil::runner {

namespace {

// The per-row values of a result entry: one value for a scalar, the items of a sequence.
py::list value_list(const py::object& element, const NumpyTypes& types) {
    PyObject* p = element.ptr();
    if (PyFloat_Check(p) || PyLong_Check(p)) {
        py::list one(1);
        one[0] = element;
        return one;
    }
    py::list out;
    if (py::isinstance(element, types.generic)) {
        out.append(element.attr("tolist")());
        return out;
    }
    if (py::isinstance(element, types.ndarray)) {
        py::object items = element.attr("tolist")();
        if (py::isinstance<py::list>(items)) return items;
        out.append(items);  // a zero-dimensional array
        return out;
    }
    for (auto item : element) out.append(plain(py::reinterpret_borrow<py::object>(item), types));
    return out;
}

// seq[i], with a fast path for lists.
py::object item_at(const py::object& seq, py::ssize_t i) {
    PyObject* p = seq.ptr();
    if (PyList_CheckExact(p)) {
        if (i >= PyList_GET_SIZE(p)) raise(PyExc_IndexError, "list index out of range");
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, i));
    }
    return seq[py::int_(i)];
}

// A per-row sequence of the family result, with arrays turned into lists in one step.
py::object rows_of_values(const py::object& values, const NumpyTypes& types) {
    if (py::isinstance(values, types.ndarray)) return values.attr("tolist")();
    return values;
}

// Pauses the cyclic garbage collector while many small containers are built.
class CollectorPause {
   public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

   private:
    bool was_enabled_;
};

// The family result's time stamps as the job's input wrote them.  A job that read its time
// column with a time format gets each stamp back in that format, the bin starts of a resampled
// table included ("1958-03-01" for a date-only input, not "1958-03-01 00:00:00").  Integer stamps,
// date-times read without a format, and stamps that are not the text of a date-time keep the
// family result's text.
py::object stamps_as_given(const Job& job, const py::object& stamps) {
    if (job.time_format.is_none()) return stamps;
    py::object column = job.data[job.time_column];
    if (!is_datetime(column)) return stamps;
    py::object pd = global("pd");
    py::object texts = pd.attr("Series")(stamps, py::arg("dtype") = builtin("object"));
    // The family result holds pandas' text of each time stamp, with its offset when the column
    // has a time zone; read back in that zone, a stamp gets its own offset again.
    py::object zone = column.attr("dt").attr("tz");
    py::object times =
        pd.attr("to_datetime")(texts, py::arg("format") = "ISO8601", py::arg("errors") = "coerce",
                               py::arg("utc") = !zone.is_none());
    if (!zone.is_none()) times = times.attr("dt").attr("tz_convert")(zone);
    py::object written = times.attr("dt").attr("strftime")(job.time_format);
    return written.attr("where")(times.attr("notna")(), texts).attr("tolist")();
}

}  // namespace

py::dict assemble(const Job& job, const py::object& family, const py::object& start) {
    py::object end = now();
    const char* keys[] = {"run_time",
                          "lookback_window",
                          "model_summary",
                          "num_pipelines_explored",
                          "num_pipelines_finished",
                          "result"};
    py::dict out;
    if (family.contains("error")) {
        for (const char* key : keys) out[key] = "na";
        out["error"] = family["error"];
        return out;
    }
    // A job whose every score is NaN or infinite found nothing: it failed, and says so.
    py::object np = py::module_::import("numpy");
    py::object all_scores = np.attr("asarray")(family["anomaly_score"]);
    if (std::string(py::str(all_scores.attr("dtype").attr("kind"))) == "f" &&
        py::int_(all_scores.attr("size")).cast<py::ssize_t>() > 0 &&
        !py::bool_(np.attr("isfinite")(all_scores).attr("any")())) {
        for (const char* key : keys) out[key] = "na";
        out["error"] = py::str(
            "Every anomaly score of the job is NaN or infinite: the values are too large or "
            "degenerate to be scored.");
        return out;
    }
    NumpyTypes types;
    py::object predictions = rows_of_values(family["predictions"], types);
    py::object scores = rows_of_values(family["anomaly_score"], types);
    py::object thresholds = rows_of_values(family["anomaly_threshold"], types);
    py::object timestamps = stamps_as_given(job, rows_of_values(family["timestamps"], types));
    const bool iid = job.scoring_method.equal(global("AnomalyScoringAlgorithmType").attr("IID"));
    const bool service = is_true(job.from_service);
    const py::str k_score("anomaly_score"), k_label("anomaly_label"),
        k_threshold("anomaly_threshold"), k_timestamp("timestamp"), k_value("value");
    const std::size_t n = py::len(predictions);
    CollectorPause pause;  // the entries hold no cycles; collecting while building them is waste
    py::list entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = static_cast<py::ssize_t>(i);
        py::list score_list = value_list(item_at(scores, at), types);
        py::list label_list = value_list(item_at(predictions, at), types);
        py::list threshold_list = value_list(item_at(thresholds, at), types);
        py::dict value;
        value[k_score] = score_list;
        if (!iid) {
            value[k_label] = label_list;
            if (!service) value[k_threshold] = threshold_list;
        }
        py::dict entry;
        entry[k_timestamp] = py::str(item_at(timestamps, at));
        entry[k_value] = value;
        entries[i] = entry;
    }
    out["run_time"] = py::str(end - start);
    out["lookback_window"] = py::str(family["lookback_win"]);
    out["model_summary"] = py::str(family["model_summary"]);
    out["num_pipelines_explored"] = plain(family["num_pipelines_explored"]);
    out["num_pipelines_finished"] = plain(family["num_pipelines_finished"]);
    out["result"] = entries;
    return out;
}

}  // namespace tessil::runner
