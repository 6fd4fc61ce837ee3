// The binding layer: everything between CPython's limited API and the SDK's C++ code.
// Module functions, classes and awaitables are declared in tables; extraction, conversion,
// error texts and delivery live here once.
//
// ============================================================================================
// HOW TO USE THIS LAYER (read this, not the implementation)
// ============================================================================================
//
// 1. A table of module functions. Each area writes one file in sdk/src/python/ with one
//    provider returning its table, and adds one line to sdk/src/module.cpp:
//
//      #include "python/binding.hpp"
//      namespace orvik::python {
//      FunctionTable device_name_functions() {
//        return {
//            function<"get_device_name(device_id)", get_device_name_body>("Returns the name."),
//            awaitable<"get_product_id(device_id)", get_product_id_body>("Asks the headset."),
//        };
//      }
//      }
//
//    The first template argument is the text signature exactly as Python shows it; the
//    parameter names in it are the Python names (keywords) of the body's parameters, in the
//    same order. "name()" gives a function without parameters (METH_NOARGS). A parameter
//    written "p=None" (or "p=0", "p=1024") may be left out; its C++ type is then either
//    std::optional<X> (left out or None -> nullopt) or an arithmetic type whose default is
//    parsed from the text ("=0"). std::optional<X> always accepts None, also when required.
//    The docstring becomes "name(sig)\n--\n\n<doc>".
//
// 2. A plain body: any function or captureless lambda (a lambda can be written in place).
//      Parameter types: std::string, bool, any integer type (OverflowError out of range),
//      double, Bytes (bytes, bytearray or a sequence of ints 0..255; never str),
//      std::vector<X> (any sequence but str), std::tuple<X...> (a sequence of exactly that
//      length, else ValueError), std::optional<X>, Ref (any object, held), PyObject*
//      (borrowed, plain bodies only), const C& / C& for a class C of this layer (shared /
//      mutable borrow), or C by value (a copy of the instance's record).
//      The number of names in the signature is checked against the body at compile time.
//      Return types: void (-> None), bool, integers, double, std::string, Bytes,
//      std::vector<X> (-> list), std::optional<X> (nullopt -> None), std::tuple<...>,
//      Dict<X> (ordered dict with text keys), Unit (-> ()), Ref, a class C (-> new instance),
//      or PyResult<X> for any of these: `return value_error("text");` raises ValueError,
//      also runtime_error / type_error / overflow_error / python_error() (the Python error
//      currently set, e.g. after a failed Python call).
//      An argument error raises before the body runs (TypeError "argument 'x': ...",
//      OverflowError for an integer out of range).
//      A C++ exception escaping the body is an internal fault: it raises the BaseException-
//      derived fault exception with the exception's message.
//      The body runs with the GIL held. To wait for an SDK lock under which other threads
//      log or call Python, release the GIL around it:
//          without_gil([&] { feed_device_data(id, data); });
//      (the lock is taken and released inside the lambda, so the GIL is given up while
//      waiting for it and while holding it).
//
// 3. An awaitable body: a coroutine `asio::awaitable<R> body(Params...)` with the same
//    parameter and result types (not C& / PyObject*). Arguments are extracted on the
//    caller's thread (errors raise there, before any future exists); the call needs a
//    running asyncio loop (else RuntimeError) and returns an asyncio future. The body runs
//    on the bridge runtime's workers WITHOUT the GIL; take it with `Gil gil;` only to build
//    Python values or call Python (check `if (!gil)`: false while the interpreter exits).
//    Never keep a Gil across a co_await: the coroutine may resume on another thread.
//    R = void or Unit resolves to (); PyResult errors become the future's exception; a C++
//    exception becomes the Exception-derived fault exception. Cancelling the future emits
//    terminal cancellation on the task (asio timers and every op that honours the
//    cancellation slot end with operation_aborted); whatever the body does after that is
//    never delivered.
//
// 4. A class: specialise ClassTraits for the C++ record (in a header if other files wrap it):
//
//      struct KeyConfigRecord { std::uint32_t single_tap = 0; ... };
//      template <> struct orvik::python::ClassTraits<KeyConfigRecord> {
//        static constexpr const char* name = "KeyConfig";  // orvik_sdk.KeyConfig
//        // optional: static constexpr const char* module = "other";  (default "orvik_sdk")
//        static void define(ClassDef<KeyConfigRecord>& c) {
//          c.doc("Key configuration.")
//           .constructor<"KeyConfig(single_tap=0)", [](std::uint32_t s) {
//              return KeyConfigRecord{s}; }>()
//           .getter<"single_tap", [](const KeyConfigRecord& k) { return k.single_tap; }>("doc")
//           .property<"slide_mode", getter_fn, setter_fn>("doc")   // setter(T&, V)
//           .method<"has_valid_hr($self)", body>("doc")             // body(const T&, ...)
//           .static_method<"receive_data(id, data)", body>("doc")
//           .awaitable_method<"start_dfu($self, a, b)", coro>("doc") // coro(T copy, ...)
//                  // or coro(U, ...) with U constructible from const T&, made at the call
//           .repr<fn>().str<fn>()                                    // fn(const T&) -> string
//           .int_conversion<fn>()                                    // fn(const T&) -> integer
//           .richcompare<fn>()               // fn(const T&, PyObject* other, int op) -> Ref
//           .constant<"Medium", fn>()        // class attribute: fn() -> T, made once
//           .slot(Py_tp_hash, (void*)fn);    // any other type slot, given raw
//        }
//      };
//
//    Without a constructor the class cannot be instantiated from Python. A record that holds
//    Python references must have `int traverse(visitproc, void*) const` and `void clear()`;
//    the class then takes part in cyclic GC. add_class<T>(module) adds it to the module;
//    wrap(T) (or just returning T from a body) makes an instance, creating the type on first
//    use; instance<T>(obj) gives the record of an instance (nullptr if it is not one).
//
// 5. Calling Python from a runtime thread (callbacks, write functions) goes through the
//    callback-call helper, which takes the GIL (skipping the call while the interpreter
//    exits), converts the arguments and calls:
//        call_callback("eeg_data_callback", fn, device_id, data);   // "Error calling ..." log
//        call_callback_with("kind", [] { log::error(target, "... error: {}", take_error_text()); },
//                           fn, device_id, Bytes{chunk});            // a log line of its own
//    With the GIL already held, call(fn, args...) / call_method(obj, "name", args...) return
//    the result (an empty Ref with the Python error set when it raised).
//    Ref (and a Ref inside any record) may be released on any thread: it takes the GIL
//    itself when the thread does not hold it.
//
// 6. Never keep a Ref in a static or global object (it would be released after the
//    interpreter is gone): use `static Ref* cache = new Ref(...)` (leaked) instead.
// ============================================================================================
//
// The layer is split by concept; this header gathers them:
//   binding/gil.hpp        the interpreter lock and the exit gate's flag
//   binding/fork.hpp       what a forked child may still call
//   binding/ref.hpp        owned references
//   binding/error.hpp      Python errors as values, fault exceptions
//   binding/cast.hpp       every conversion (FromPy, ToPy, DictBuilder)
//   binding/call.hpp       the call helper and the callback-call helper
//   binding/signature.hpp  text signatures and argument extraction
//   binding/instance.hpp   instance layout and borrows
//   binding/body.hpp       body traits, argument holders, the plain call
//   binding/awaitable.hpp  the awaitable form
//   binding/function.hpp   function tables
//   binding/class.hpp      class definitions and type objects
#pragma once

#include "python/binding/gil.hpp"
#include "python/binding/fork.hpp"
#include "python/binding/ref.hpp"
#include "python/binding/error.hpp"
#include "python/binding/cast.hpp"
#include "python/binding/call.hpp"
#include "python/binding/signature.hpp"
#include "python/binding/instance.hpp"
#include "python/binding/body.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/function.hpp"
#include "python/binding/class.hpp"
