/*
 * Validates a run driver job's table and settings before the run, and turns each refusal into an
 * error result instead of raising. check_input looks at the table's type, row count and column
 * names, then at settings given as texts and at the split ratio and threshold. convert_time_column
 * rewrites the time column in place. check_values and check_sizes then look at the cells, the
 * column count and the observation window. Each stops at its first refusal and returns an empty
 * Outcome when nothing is refused; limits, modules and enumerations are read through global by
 * name.
 */
#include "tessil/runner_checks.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "tessil/operator_support.hpp"

namespace tessil::runner {

namespace {

// "A, B or C": the names of the members of `enumeration`.
std::string member_names(const py::object& enumeration) {
    // Joins the names so the last pair is separated by " or " and earlier pairs by ", ". For A, B,
    // C the step at i = 2 sees i + 1 == 3 and writes " or ", giving "A, B or C". Two names give "A
    // or B", one gives just the name and none give an empty text.
    std::vector<std::string> names;
    for (auto member : enumeration) names.push_back(py::str(member.attr("name")));
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

// The member whose name or value reads as `text` when case is ignored, else the first member.
py::object member_like(const py::object& enumeration, const py::object& text) {
    py::object wanted = text.attr("casefold")();
    for (auto member : enumeration) {
        for (const char* part : {"name", "value"}) {
            py::object own = member.attr(part);
            // Only text names and values are compared, so a member whose value is a number is
            // matched by its name alone. Both sides are casefolded, so "stream" finds a value
            // "Stream".
            if (py::isinstance<py::str>(own) && wanted.equal(own.attr("casefold")())) {
                return py::reinterpret_borrow<py::object>(member);
            }
        }
    }
    // With no match, the suggestion falls back to the enumeration's first member, so the message
    // still names a member.
    return py::iter(enumeration).attr("__next__")();
}

// A setting that takes a member of an enumeration of the job's types module.
struct Choice {
    const py::object& value;
    const char* parameter;    // the keyword
    const char* label;        // how the job's messages call it
    const char* enumeration;  // the enumeration's name
};

// An error for a text given where a member is wanted: it names the parameter, its members and
// the member the text most likely meant.
Outcome refuse_text_for_member(const Choice& choice) {
    // Only texts are refused here; a member or any other object passes on to later checks.
    if (!py::isinstance<py::str>(choice.value)) return std::nullopt;
    py::object enumeration = global(choice.enumeration);
    return error_dict(
        py::str("Provided {} {!r} is not accepted: {} takes a member of {} ({}), such as {}.{}, "
                "not a text.")
            .format(choice.label, choice.value, choice.parameter, choice.enumeration,
                    member_names(enumeration), choice.enumeration,
                    member_like(enumeration, choice.value).attr("name")));
}

// The enumeration of the detectors of the job's family, or nullptr for a family that takes none.
const char* estimator_enumeration(const Job& job) {
    py::object families = global("AnomalyAlgorithmType");
    if (job.algorithm_type.equal(families.attr("WINDOWAD"))) return "WindowADAlgorithmType";
    if (job.algorithm_type.equal(families.attr("RELATIONSHIPAD"))) {
        return "RelationshipADAlgorithmType";
    }
    if (job.algorithm_type.equal(families.attr("RECONSTRUCTAD"))) {
        return "ReconstructADAlgorithmType";
    }
    return nullptr;
}

// Settings given as texts instead of members of their enumerations.
Outcome check_choices(const Job& job) {
    // The first text found is reported. algorithm_type is checked here, before the detector check
    // below, so by then it is not a text and estimator_enumeration compares a real member.
    for (const Choice& choice :
         {Choice{job.execution_mode, "execution_mode", "execution mode",
                 "AnomalyExecutionModeType"},
          Choice{job.algorithm_type, "algorithm_type", "algorithm type", "AnomalyAlgorithmType"},
          Choice{job.scoring_method, "scoring_method", "scoring method",
                 "AnomalyScoringAlgorithmType"},
          Choice{job.prediction_type, "prediction_type", "prediction type",
                 "AnomalyScoringPredictionType"}}) {
        if (auto err = refuse_text_for_member(choice)) return err;
    }
    if (const char* detectors = estimator_enumeration(job)) {
        return refuse_text_for_member(
            {job.anomaly_estimator, "anomaly_estimator", "anomaly estimator", detectors});
    }
    return std::nullopt;
}

// pandas reads a text or a tuple as one column label, so a list of columns given that way is
// refused with the list it most likely meant.
Outcome refuse_single_label(const py::object& columns, const char* parameter, const char* label) {
    // Only a text or a tuple is refused; a list goes on to the presence check in check_input.
    if (!py::isinstance<py::str>(columns) && !py::isinstance<py::tuple>(columns)) {
        return std::nullopt;
    }
    py::list meant;
    // A text becomes a one-name list and a tuple becomes its names in order: "a" suggests ['a']
    // and ("a", "b") suggests ['a', 'b'].
    if (py::isinstance<py::str>(columns)) {
        meant.append(columns);
    } else {
        for (auto name : columns) meant.append(name);
    }
    return error_dict(
        py::str("Provided {} {!r} are not a list: {} takes a list of column names, such as {!r}.")
            .format(label, columns, parameter, meant));
}

// A real number, not a truth value.
bool is_real(const py::object& value) {
    // Truth values are excluded because bool is a subclass of int and so counts as numbers.Real.
    return !py::isinstance<py::bool_>(value) &&
           py::isinstance(value, py::module_::import("numbers").attr("Real"));
}

// The split ratio and the scoring threshold, refused by name.
Outcome check_numbers(const Job& job) {
    // The split ratio is refused only when stream mode will read it; in other modes any value
    // passes.
    if (splits_rows(job.execution_mode) && !is_split_ratio(job.train_test_split_ratio)) {
        return error_dict(
            py::str("Provided train-test split ratio {!r} is not accepted: train_test_split_ratio "
                    "takes {}.")
                .format(job.train_test_split_ratio, kSplitRatioTakes));
    }
    if (!is_threshold(job.scoring_threshold)) {
        return error_dict(
            py::str("Provided scoring threshold {!r} is not accepted: scoring_threshold takes {}.")
                .format(job.scoring_threshold, kThresholdTakes));
    }
    return std::nullopt;
}

}  // namespace

const char* const kSplitRatioTakes =
    "a share of the rows to score strictly between 0 and 1, or a whole number of rows from 1 up";
const char* const kThresholdTakes = "a number, such as the default 10";

bool splits_rows(const py::object& execution_mode) {
    // A text has no value attribute, so a mode given as text never counts as splitting.
    return py::hasattr(execution_mode, "value") &&
           py::object(execution_mode.attr("value")).equal(py::str("Stream"));
}

bool is_split_ratio(const py::object& ratio) {
    if (!is_real(ratio)) return false;
    const double r = py::float_(ratio);
    // 0.7 passes as a share and 5.0 as a row count. 0, 1.5, infinity and NaN fail: NaN makes both
    // comparisons false and infinity fails isfinite.
    return (r > 0 && r < 1) || (r >= 1 && std::isfinite(r) && r == std::floor(r));
}

bool is_threshold(const py::object& threshold) {
    return is_real(threshold) && !std::isnan(py::float_(threshold).cast<double>());
}

// The argument is a table of an accepted size holding the named columns, the settings that take
// enumeration members are not texts, and the split ratio and scoring threshold are numbers they
// take.
Outcome check_input(Job& job) {
    if (job.data.is_none()) return error_dict(py::str("Input data should not be None"));
    if (!py::isinstance(job.data, global("pd").attr("DataFrame"))) {
        return error_dict(
            fmt("Allowed input data structure is Pandas DataFrame where as given "
                "structure is {}",
                py::str(py::type::of(job.data))));
    }
    py::int_ rows(rows_of(job.data));
    // Both size bounds are inclusive: a row count equal to MAX_DATA_SIZE or MIN_DATA_SIZE is
    // accepted.
    if (rows > global("MAX_DATA_SIZE")) {
        return error_dict(fmt("Data size too large. Max data size accepted is {} data points",
                              global("MAX_DATA_SIZE")));
    }
    if (rows < global("MIN_DATA_SIZE")) {
        return error_dict(fmt("Data size too small. Min data size accepted is {} data points",
                              global("MIN_DATA_SIZE")));
    }
    py::object names = job.data.attr("columns").attr("tolist")();
    py::object is_present = global("is_present");
    if (!is_true(is_present(names, job.time_column))) {
        return error_dict(
            fmt("Provided time column '{}' is not part of data schema {}", job.time_column, names));
    }
    // The list shape is checked before presence, so a text or tuple gets the message with its
    // likely list rather than a schema message.
    if (auto err = refuse_single_label(job.feature_columns, "feature_columns", "feature columns")) {
        return err;
    }
    if (!is_true(is_present(names, job.feature_columns))) {
        return error_dict(
            fmt("Some or all of provided feature columns {} are not part of input "
                "data schema {}",
                job.feature_columns, names));
    }
    if (auto err = refuse_single_label(job.target_columns, "target_columns", "target columns")) {
        return err;
    }
    if (!is_true(is_present(names, job.target_columns))) {
        return error_dict(
            fmt("Some or all of provided target columns {} are not part of input "
                "data schema {}",
                job.target_columns, names));
    }
    if (auto err = check_choices(job)) return err;
    return check_numbers(job);
}

// The time column's first value, for the time-format message.
static py::object first_time_value(const Job& job) {
    py::object column = job.data[job.time_column];
    // Reads the row labelled 0 when there is one, else the first row by position, so a table with
    // a shifted index still yields a sample value.
    if (column.attr("index").contains(0)) return column.attr("loc")[py::int_(0)];
    return column.attr("iloc")[py::int_(0)];
}

static bool is_integer_dtype_listed(const py::object& column) {
    py::object np = global("np");
    py::object dtype = column.attr("dtype");
    for (const char* name : {"int8", "int16", "int32", "int64"}) {
        if (dtype.equal(np.attr(name))) return true;
    }
    // Only the signed numpy widths and the default int are kept as time stamps; any other dtype
    // goes to to_datetime.
    return dtype.equal(builtin("int"));  // the platform's default integer
}

// The time column becomes date-times, or stays as integer time stamps.
Outcome convert_time_column(Job& job) {
    const py::object default_format = global("DEFAULT_TIME_FORMAT");
    // Failures are guarded in two layers. The inner guard turns a failed format-free conversion
    // into a full error result, so the outer handler is reached only by other failures, such as
    // one with an explicit format, and it returns a bare text.
    py::object outcome = guarded(
        [&]() -> py::object {
            py::object pd = global("pd");
            py::object column = job.data[job.time_column];
            if (!job.time_format.is_none()) {
                // The column is replaced only after to_datetime succeeds, so on failure the table
                // still holds the original values that first_time_value quotes.
                job.data[job.time_column] =
                    pd.attr("to_datetime")(column, py::arg("format") = job.time_format);
                return py::none();
            }
            if (is_integer_dtype_listed(column)) return py::none();
            return guarded(
                [&]() -> py::object {
                    job.data[job.time_column] = pd.attr("to_datetime")(column);
                    return py::none();
                },
                PyExc_BaseException,
                [&](py::error_already_set&) -> py::object {
                    return error_dict(
                        fmt("Time format of time column '{}' should either be one of "
                            "numpy.int, numpy.int8, numpy.int16, numpy.int32, "
                            "numpy.int64 or Pandas time format.. e.g. '{}'",
                            job.time_column, default_format));
                });
        },
        PyExc_BaseException,
        [&](py::error_already_set&) -> py::object {
            return py::str(
                       "Provided time format '{}' does not match the format of time column "
                       "in data: '{}'. Supported formats are: 'None' for any of numpy.int, "
                       "numpy.int8, numpy.int16, numpy.int32, numpy.int64 and String for "
                       "Pandas time format.. e.g. '{}'")
                .format(job.time_format, first_time_value(job), default_format);
        });
    // None means the column was converted or kept. A dict is the inner handler's finished error,
    // and a text from the outer handler is wrapped here.
    if (outcome.is_none()) return std::nullopt;
    if (py::isinstance<py::dict>(outcome)) return py::dict(outcome);
    return error_dict(outcome);
}

// Numeric, unique, finite, varying and mostly present values.
Outcome check_values(Job& job) {
    py::object is_numeric = global("is_numeric_dtype");
    // Every name in both groups must be numeric; the first non-numeric column ends the check with
    // one shared message.
    for (const py::object* group : {&job.feature_columns, &job.target_columns}) {
        for (auto name : *group) {
            if (!is_true(is_numeric(job.data[name]))) {
                return error_dict(py::str("Feature columns and target columns need to be numeric"));
            }
        }
    }
    if (is_true(job.data[job.time_column].attr("duplicated")().attr("any")())) {
        return error_dict(
            fmt("Duplicate time values present in time column '{}'. Remove "
                "deplicate time values and try again.",
                job.time_column));
    }
    py::object np = global("np");
    py::object features = job.data[job.feature_columns];
    // Missing values (also pandas' NA of nullable columns) are not infinite.
    py::object as_float = features.attr("to_numpy")(py::arg("dtype") = builtin("float"),
                                                    py::arg("na_value") = np.attr("nan"));
    // Infinities are counted only in the feature columns, and a single infinite cell is enough to
    // refuse.
    py::object infinite = np.attr("isinf")(as_float).attr("sum")();
    if (infinite > py::int_(0)) {
        return error_dict(
            py::str("Infinite values are present in some of the feature columns. "
                    "Remove infinite values and try again."));
    }
    // Each feature needs more than one distinct value. nunique leaves out missing values by
    // default, so a column of one value plus gaps counts as constant.
    py::object varying = greater(features.attr("nunique")(), py::int_(1)).attr("all")();
    if (!is_true(varying)) {
        return error_dict(
            py::str("Some of the feature columns are constant. Drop constant "
                    "features and try again."));
    }
    // The missing share covers every cell of the table, time and target columns included. For
    // example, 50 missing of 1000 cells gives 0.05, which is compared with
    // MAX_MISSING_VALUES_RATIO. An empty table gives 0 instead of dividing by zero.
    const double cells = py::float_(job.data.attr("size"));
    const double missing = py::float_(job.data.attr("isna")().attr("values").attr("sum")());
    py::float_ share(cells > 0 ? missing / cells : 0.0);
    if (share > global("MAX_MISSING_VALUES_RATIO")) {
        return error_dict(
            fmt("Data has too many missing values. Prepare data with missing values "
                "fewer than {} percent of data or no missing values and try again.",
                global("MAX_MISSING_VALUES_RATIO") * py::int_(100)));
    }
    return std::nullopt;
}

// The number of feature columns and the observation window.
Outcome check_sizes(Job& job) {
    if (py::int_(py::len(job.feature_columns)) > global("MAX_COLUMN_SIZE")) {
        return error_dict(
            fmt("Data has too many feature columns, enter fewer than {} columns and "
                "try again",
                global("MAX_COLUMN_SIZE")));
    }
    py::object share = global("OBSERVATION_WINDOW_SIZE");
    // The limit is the row count times OBSERVATION_WINDOW_SIZE, truncated by int. With 505 rows
    // and a share of 0.1 it is 50, so a window of 50 passes and 51 is refused.
    py::object limit = builtin("int")(py::int_(rows_of(job.data)) * share);
    if (job.observation_window > limit) {
        return error_dict(py::str("Provided observation window size is too large. Please keep the "
                                  "value to smaller than ") +
                          py::str(share * py::int_(100)) + py::str("%") +
                          py::str(" of the data size and try again."));
    }
    return std::nullopt;
}
}  // namespace tessil::runner
