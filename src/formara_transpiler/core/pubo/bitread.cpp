// Binary samples back to samples over the compiled instance's ids, integers rebuilt from
// their bits, and from there to an evaluated sample set.
#include "ft/bits.hpp"
#include "ft/checks.hpp"
#include "ft/signature.hpp"
#include "ft/pyutil.hpp"
#include "ft/records.hpp"

#include <vector>

using namespace ft;

namespace {

// Turns raw binary samples into a formara SampleSet. decode_result inverts the artifact's variable
// map so that ids can be looked up, lets bitread produce one sparse dict per sample, then passes
// those dicts to both the record builder and the evaluator and joins the two results. bitread can
// also be called by itself with a ready inverse map; it asks plan for the list of integers to
// rebuild and reuses that list across samples. Module initialisation must have filled both handles
// first, because plan compares against one and decode_result looks names up through the other.
nb::handle g_module;      // this module, kept alive by sys.modules
nb::handle g_base_decode; // the coders' shared decode, as its class method wraps it

// Looked up at each call, so rebinding a name such as `evaluate` on the module takes effect at the
// next decode.
nb::object attr(const char *name) { return g_module.attr(name); }

// One encoded integer: where its value goes, how it is rebuilt.
struct Rebuild {
    // The owned references keep the plan usable even if a coder's own decode changes the bitwriter
    // while samples are being processed.
    nb::object id;
    nb::object coder;    // null when the shared decode applies
    nb::object bit_coeff;
    nb::object offset;
    // The offset already converted to a double; it is read only when `coder` is null.
    double constant = 0.0;
};

// Flattens the bitwriter into one Rebuild per encoded integer, so that type checks, attribute
// lookups and the choice of decode happen once instead of for each sample.
std::vector<Rebuild> plan(nb::handle bitwriter) {
    std::vector<Rebuild> out;
    dict_for_each(bitwriter, [&](nb::handle name, nb::handle encoder) {
        // Names the entry at fault in an error, for example bitwriter['e'] for the key 'e'.
        std::string arg = "bitwriter[" + text_of(nb::repr(name)) + "]";
        check_attributes(encoder, {"encoded_int", "encoder_decoder"}, arg.c_str(),
                         "IntegerEncoder");
        nb::object coders = encoder.attr("encoder_decoder");
        for_items(encoder.attr("encoded_int"), [&](nb::handle id, nb::handle expansion) {
            auto pair = unpack_pair(expansion);
            Rebuild r{nb::borrow(id), nb::object(), pair.first, pair.second};
            nb::object coder = coders[id];
            nb::object decode = coder.attr("decode");
            // The native decode may stand in only when the coder's bound method wraps the very
            // function saved at load and the coefficients are a plain dict. A coder that overrides
            // decode, or a dict subclass, goes through the Python call instead.
            bool shared = PyMethod_Check(decode.ptr()) &&
                          PyMethod_GET_FUNCTION(decode.ptr()) == g_base_decode.ptr() &&
                          PyDict_CheckExact(r.bit_coeff.ptr());
            if (shared)
                r.constant = as_double(r.offset);
            else
                r.coder = decode;
            out.push_back(std::move(r));
        });
    });
    return out;
}

nb::object bitread(nb::handle results, nb::handle bitwriter, nb::handle inverse) {
    check_exact_type(bitwriter, &PyDict_Type, "bitwriter");
    check_exact_type(inverse, &PyDict_Type, "inverse_varmap");
    nb::list decoded;
    std::vector<Rebuild> rebuilds;
    bool planned = false;
    nb::object it = steal_or_throw(PyObject_GetIter(results.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object sample = nb::steal(raw);
        // A plain dict of the sample is what the coders read; it keeps the bit ids that are
        // filtered out of `out`.
        nb::object copy = PyDict_CheckExact(sample.ptr())
                              ? steal_or_throw(PyDict_Copy(sample.ptr()))
                              : steal_or_throw(PyObject_CallOneArg((PyObject *)&PyDict_Type,
                                                                   sample.ptr()));
        nb::object out = steal_or_throw(PyDict_New());
        decoded.append(out);
        // With known ids 3 and 7, the sample {3: 1, 7: 0, 9: 1} gives {3: 1}: 7 is dropped as zero
        // and 9 as unknown, though 9 can still serve as a bit below.
        dict_for_each(copy, [&](nb::handle id, nb::handle value) {
            if (dict_has(inverse, id) && is_nonzero(value))
                dict_store(out, id, value);
        });
        // Planning waits for the first sample, so empty results return an empty list without the
        // encoders being inspected.
        if (!planned) {
            rebuilds = plan(bitwriter);
            planned = true;
        }
        for (Rebuild &r : rebuilds) {
            nb::object value = r.coder.is_valid() ? r.coder(copy, r.bit_coeff, r.offset)
                                                  : decode_bits(copy, r.bit_coeff, r.constant);
            if (is_nonzero(value))
                dict_store(out, r.id, value);
        }
    }
    // PyIter_Next returns null both at the end and on failure; without this test an iterator that
    // raised would pass for a shorter result.
    if (PyErr_Occurred())
        throw nb::python_error();
    return decoded;
}

nb::object decode_result(nb::handle samples, nb::handle bitwriter, nb::handle artifact) {
    check_exact_type(bitwriter, &PyDict_Type, "bitwriter");
    check_samples(samples, "samples");
    check_compiled_instance(artifact, "artifact");
    // Maps each id to its (label, subscripts) pair; bitread tests only whether an id is present as
    // a key.
    nb::object inverse = steal_or_throw(PyDict_New());
    for_items(artifact.attr("var_map").attr("var_map"), [&](nb::handle label, nb::handle inner) {
        for_items(inner, [&](nb::handle subscripts, nb::handle id) {
            dict_store(inverse, id, nb::make_tuple(label, subscripts));
        });
    });
    nb::object decoded = bitread(samples, bitwriter, inverse);
    nb::object record = attr("dict_to_record")(decoded, artifact);
    nb::object evaluation = attr("evaluate")(decoded, artifact);
    nb::object vf = attr("vf");
    nb::object measuring_time = vf.attr("MeasuringTime")();
    return vf.attr("SampleSet")(nb::arg("record") = record, nb::arg("evaluation") = evaluation,
                                nb::arg("measuring_time") = measuring_time);
}

} // namespace

NB_MODULE(bitread, m) {
    g_module = m;
    m.attr("typ") = import("typing");
    m.attr("vf") = import("formara");
    nb::object binopt = import("formara_transpiler.core.pubo.binopt");
    m.attr("IntegerEncoder") = binopt.attr("IntegerEncoder");
    m.attr("CompiledInstance") = import("formara_transpiler.core.compile").attr("CompiledInstance");
    nb::object decode = import("formara_transpiler.core.decode");
    m.attr("evaluate") = decode.attr("evaluate");
    m.attr("dict_to_record") = decode.attr("dict_to_record");
    nb::object base = binopt.attr("Int2BitwriterDecoder");
    // Read from the class `__dict__` because normal attribute access would bind the class method
    // and yield a new method object. `__func__` is the plain function that PyMethod_GET_FUNCTION
    // returns for a bound decode, which makes the identity test in plan work. release() keeps the
    // reference for good.
    g_base_decode = nb::object(base.attr("__dict__")["decode"].attr("__func__")).release();

    m.def("decode_from_dict_binary_result",
          [](nb::args args, nb::kwargs kwargs) {
              nb::handle a[3];
              parse_args("decode_from_dict_binary_result", {"samples", "bitwriter", "artifact"},
                         3, args, kwargs, a);
              return decode_result(a[0], a[1], a[2]);
          },
          "decode_from_dict_binary_result(samples, bitwriter, artifact) -> formara.SampleSet\n--\n\n"
          "An evaluated formara.SampleSet of binary samples (maps from binary id to value).");
    m.def("bitread",
          [](nb::args args, nb::kwargs kwargs) {
              nb::handle a[3];
              parse_args("bitread", {"results", "bitwriter", "inverse_varmap"}, 3, args, kwargs, a);
              return bitread(a[0], a[1], a[2]);
          },
          "bitread(results, bitwriter, inverse_varmap) -> list\n--\n\n"
          "One sparse sample over the compiled instance's ids per binary sample: its nonzero\n"
          "values of known ids and the nonzero values of the integers rebuilt from their bits.");
    ft::publish_signatures(m);
}
