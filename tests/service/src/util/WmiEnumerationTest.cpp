// The next object of a WMI enumeration: what each answer of the provider gives, and that a provider
// that never answers holds the wait no longer than its bound, or than its caller's stop.
#include "util/WmiEnumeration.h"

#include "support/WbemObjectStub.h"
#include "util/BoundedCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace Torvan::TVQEL;

// Answers each Next as told: after some time-outs, with an object, the end, or a failure.
class ScriptedEnumeration : public IEnumWbemClassObject {
public:
    enum class Answer { Object, End, Failure, NeverAnswers };
    // The first argument is the number of slices that time out before the answer is given.
    ScriptedEnumeration(int timeOuts, Answer answer) : m_timeOuts(timeOuts), m_answer(answer) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Constant counts, because the tests keep this object on the stack and Release must not delete
    // it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Next(long timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        ++calls;
        lastTimeout = timeout;
        EXPECT_EQ(count, 1u);
        // Cleared first, so a time-out, the end and a failure all leave a null object and a count
        // of zero.
        objects[0] = nullptr;
        *returned = 0;
        // The counter drops by one per call: with 2, two calls time out and the third answers.
        // NeverAnswers is tested first and leaves the counter alone.
        if (m_answer == Answer::NeverAnswers || m_timeOuts-- > 0) {
            // Sleeps for real, so that the caller's total bound passes in real time.
            // WBEM_INFINITE, which is -1, would turn into an endless sleep here.
            Sleep(static_cast<DWORD>(timeout));
            return WBEM_S_TIMEDOUT;
        }
        switch (m_answer) {
        case Answer::Object:
            // The caller receives a reference of its own, as COM requires for returned objects,
            // and has to release it.
            object.AddRef();
            objects[0] = &object;
            *returned = 1;
            return S_OK;
        case Answer::End:
            return WBEM_S_FALSE;
        default:
            return WBEM_E_FAILED;
        }
    }
    HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Skip(long, ULONG) override { return E_NOTIMPL; }

    qeltest::WbemObjectStub object;
    int calls = 0;
    long lastTimeout = 0;

private:
    int m_timeOuts;
    Answer m_answer;
};

class WmiEnumeration : public testing::Test {
protected:
    // Slices of 10 ms within a bound of 300 ms let the provider that never answers run out
    // quickly. The setting outlives the fixture, so TearDown puts other values in place.
    void SetUp() override { SetWmiWaitsForTest(10, 300); }
    void TearDown() override { SetWmiWaitsForTest(250, 60000); }
};

TEST_F(WmiEnumeration, EachAnswerOfTheProvider) {
    using Answer = ScriptedEnumeration::Answer;
    struct Case {
        const char* name;
        int timeOuts;
        Answer answer;
        HRESULT expected;
    };
    const Case cases[] = {
        {"an object at once", 0, Answer::Object, S_OK},
        {"an object after two slices", 2, Answer::Object, S_OK},
        {"the end", 0, Answer::End, S_FALSE},
        {"the end after a slice", 1, Answer::End, S_FALSE},
        {"a failure", 0, Answer::Failure, static_cast<HRESULT>(WBEM_E_FAILED)},
        {"no answer within the bound", 0, Answer::NeverAnswers, RPC_E_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEnumeration objects(c.timeOuts, c.answer);
        // A non-null dummy shows that NextWmiObject clears the pointer whenever it has no object
        // to give. It must never be dereferenced.
        IWbemClassObject* object = reinterpret_cast<IWbemClassObject*>(1);
        EXPECT_EQ(NextWmiObject(objects, &object), c.expected);
        EXPECT_EQ(object != nullptr, c.expected == S_OK);
        EXPECT_EQ(objects.lastTimeout, 10) << "every wait is one slice, never WBEM_INFINITE";
        if (object) object->Release();
        // Back to the stub's own single reference, so NextWmiObject kept none for itself.
        EXPECT_EQ(objects.object.refs, 1u);
    }
}

TEST_F(WmiEnumeration, AGivenUpCallEndsItsEnumerationAtTheNextSlice) {
    // Raises the bound to ten minutes, so that the stop, and not a time-out, is what ends the
    // enumeration.
    SetWmiWaitsForTest(10, 600000);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Shared and captured by value, because RunBounded can return on the stop while the work is
    // still running and has yet to write its result.
    auto result = std::make_shared<std::atomic<HRESULT>>(S_OK);
    std::thread stopper([stop] {
        Sleep(50);
        SetEvent(stop);
    });
    const BoundedEnd end = RunBounded(
        [result, ended] {
            // Created inside the work, so a call left behind uses nothing from the test's stack.
            ScriptedEnumeration objects(0, ScriptedEnumeration::Answer::NeverAnswers);
            IWbemClassObject* object = nullptr;
            *result = NextWmiObject(objects, &object);
            SetEvent(ended);
        },
        600000, stop);
    stopper.join();
    EXPECT_EQ(end, BoundedEnd::Stopped);
    // The result may be read and the handles closed only after the work has signalled. If it does
    // not, the ASSERT leaves the test with the handles still open, since the work may yet use
    // them.
    ASSERT_EQ(WaitForSingleObject(ended, 20000), WAIT_OBJECT_0) << "the enumeration ended by itself";
    EXPECT_EQ(*result, static_cast<HRESULT>(WBEM_E_CALL_CANCELLED));
    CloseHandle(stop);
    CloseHandle(ended);
}

}  // namespace
