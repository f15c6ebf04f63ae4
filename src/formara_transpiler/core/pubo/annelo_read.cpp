// Decoding of an annealer's response: the samples go through the binary result decoding,
// then the response's occurrence counts and energies replace the defaults.
#include "ft/checks.hpp"
#include "ft/pyutil.hpp"
#include "ft/samples.hpp"
#include "ft/signature.hpp"

using namespace ft;

namespace {

nb::handle g_module; // this module, kept alive by sys.modules

// A dimod sample set's samples in the order of its record `record`, whose rows give the
// counts and the energies: its own samples() would come sorted by energy.
nb::object record_order_samples(nb::handle response, nb::handle record) {
    RecordSamples rows(response, record);
    nb::object samples = steal_or_throw(PyList_New(0));
    for (Py_ssize_t r = 0; r < rows.size(); ++r) {
        nb::dict sample;
        rows.row(r, [&](Py_ssize_t c, nb::handle value) { dict_store(sample, rows.variable(c), value); });
        if (PyList_Append(samples.ptr(), sample.ptr()) < 0)
            throw nb::python_error();
    }
    return samples;
}

nb::object decode_from_annelo(nb::handle response, nb::handle assembler, nb::handle artifact) {
    check_attributes(response, {"samples", "record"}, "response", "annelo.Response");
    check_attributes(assembler, {"bitwriter"}, "assembler", "Assembler");
    check_compiled_instance(artifact, "artifact");
    // The record is read once: the counts and the energies belong to the rows the samples
    // came from, whatever a response whose record is made at each read hands out next.
    nb::object samples, rows;
    const bool dimod_set = is_dimod_sampleset(response);
    if (dimod_set) {
        rows = response.attr("record");
        samples = record_order_samples(response, rows);
    } else {
        samples = response.attr("samples")();
        rows = response.attr("record");
    }
    nb::list counts;
    nb::object two = py_long(2);
    for (nb::handle row : rows)
        counts.append(row[two]);
    nb::object energy = rows.attr("energy");
    if (dimod_set) {
        // the record's rows pair with the sample array's by position
        const Py_ssize_t array_rows = PyList_GET_SIZE(samples.ptr());
        check_record_column(array_rows, PyList_GET_SIZE(counts.ptr()), "num_occurrences");
        check_record_column(array_rows, PyObject_Length(energy.ptr()), "energy");
    }
    nb::object sampleset = g_module.attr("decode_from_dict_binary_result")(
        samples, assembler.attr("bitwriter"), artifact);
    nb::object vf = g_module.attr("vf");
    sampleset.attr("record") = vf.attr("Record")(
        nb::arg("solution") = sampleset.attr("record").attr("solution"),
        nb::arg("num_occurrences") = counts);
    // the energies of that record, then the current evaluation
    nb::object evaluation = sampleset.attr("evaluation");
    sampleset.attr("evaluation") = vf.attr("Evaluation")(
        nb::arg("energy") = energy,
        nb::arg("objective") = evaluation.attr("objective"),
        nb::arg("constraint_violations") = evaluation.attr("constraint_violations"),
        nb::arg("constraint_forall") = evaluation.attr("constraint_forall"),
        nb::arg("constraint_values") = evaluation.attr("constraint_values"),
        nb::arg("penalty") = evaluation.attr("penalty"));
    return sampleset;
}

} // namespace

NB_MODULE(annelo_read, m) {
    g_module = m;
    m.attr("vf") = import("formara");
    m.attr("CompiledInstance") = import("formara_transpiler.core.compile.artifact").attr("CompiledInstance");
    m.attr("Assembler") = import("formara_transpiler.core.pubo.assembler").attr("Assembler");
    m.attr("decode_from_dict_binary_result") =
        import("formara_transpiler.core.pubo.bitread").attr("decode_from_dict_binary_result");

    m.def("decode_from_annelo",
          [](nb::args args, nb::kwargs kwargs) {
              nb::handle a[3];
              parse_args("decode_from_annelo", {"response", "assembler", "artifact"}, 3, args,
                         kwargs, a);
              return decode_from_annelo(a[0], a[1], a[2]);
          },
          "decode_from_annelo(response, assembler, artifact) -> formara.SampleSet\n--\n\n"
          "An evaluated formara.SampleSet of an annealer's response, with the response's\n"
          "occurrence counts and energies.");
    ft::publish_signatures(m);
}
