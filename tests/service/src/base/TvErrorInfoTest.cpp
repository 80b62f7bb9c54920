// The web error record: its value semantics, parameters, the log and client texts, loading a
// server's error body, and the version text sent to servers.
#include "base/TvErrorInfo.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

// The tests fill records by hand or from a JSON body and read them back through fields, parameters
// and two texts. The log text joins the code text and the description. The client text has four
// fields separated by commas: the SVC_NAME parameter, a word for the category, a code chosen by
// that category, and the description. The numeric code and the code text are separate fields, and
// setting one directly does not update the other.
TEST(ErrorInfo, DefaultRecord) {
    const CTvErrorInfo e;
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.httpStatus, 200);
    EXPECT_EQ(e.category, kErrorCategoryNone);
    EXPECT_EQ(e.ToLogString(), L"ErrorCode=, ErrorDesc=");
    EXPECT_EQ(e.ToClientString(), L",unknown,,");
}

TEST(ErrorInfo, CopyAndMove) {
    CTvErrorInfo e;
    e.code = 7;
    e.description = L"d";
    e.codeText = L"7";
    e.httpStatus = 304;
    e.category = kErrorCategoryHttp;
    e.seenKeys = {L"k"};
    e.SetParam(L"APPID", L"a");

    CTvErrorInfo copy(e);
    EXPECT_EQ(copy.description, L"d");
    EXPECT_EQ(copy.params, e.params);
    copy = copy;  // self-assignment leaves it as it was
    EXPECT_EQ(copy.seenKeys, e.seenKeys);

    CTvErrorInfo moved(std::move(copy));
    EXPECT_EQ(moved.code, 7);
    EXPECT_EQ(moved.httpStatus, 304);
    EXPECT_EQ(moved.category, kErrorCategoryHttp);
    EXPECT_EQ(moved.description, L"d");
    EXPECT_EQ(moved.seenKeys.size(), 1u);
    // The standard leaves a moved-from string valid but unspecified. The record promises more: its
    // texts, keys and parameters are empty afterwards.
    EXPECT_TRUE(copy.description.empty() && copy.codeText.empty() && copy.seenKeys.empty() && copy.params.empty());
    EXPECT_EQ(copy.code, 7);  // numbers are copied, not cleared

    CTvErrorInfo target;
    target = std::move(moved);
    EXPECT_EQ(target.codeText, L"7");
    EXPECT_TRUE(moved.params.empty());

    // Thrown by value, caught with everything intact.
    try {
        // The thrown object is a copy of the named record, so this also runs the copy path with
        // the parameters.
        throw target;
    } catch (const CTvErrorInfo& caught) {
        EXPECT_EQ(caught.params.at(L"APPID"), L"a");
    }
}

TEST(ErrorInfo, ParametersAreOrderedAndReplaced) {
    CTvErrorInfo e;
    e.SetParam(L"SVC_NAME", L"one");
    e.SetParam(L"APPID", L"app");
    e.SetParam(L"SVC_NAME", L"two");
    std::wstring value = L"untouched";
    EXPECT_FALSE(e.GetParam(L"MISSING", value));
    // A failed lookup leaves the output alone, so a caller can set a default beforehand.
    EXPECT_EQ(value, L"untouched");
    EXPECT_TRUE(e.GetParam(L"SVC_NAME", value));
    EXPECT_EQ(value, L"two");
    ASSERT_EQ(e.params.size(), 2u);
    // Parameters are sorted by name, not by the order of setting: APPID comes first although
    // SVC_NAME was set before it.
    EXPECT_EQ(e.params.begin()->first, L"APPID");
}

TEST(ErrorInfo, ClientStringByCategory) {
    struct Case {
        ErrorCategory category;
        const wchar_t* expected;
    };
    // All cases share the same code text, description and parameters, so the category alone picks
    // the third field: -1 for api, the code text for network, the HTTPSTATUSCODE parameter for
    // http. Other values, even 99 outside the listed ones, give "unknown" and an empty code.
    const Case cases[] = {
        {kErrorCategoryNone, L"QEL_Policy,unknown,,Not Found"},
        {kErrorCategoryApi, L"QEL_Policy,api,-1,Not Found"},
        {kErrorCategoryNetwork, L"QEL_Policy,network,12029,Not Found"},
        {kErrorCategoryHttp, L"QEL_Policy,http,404,Not Found"},
        {kErrorCategoryPolicy, L"QEL_Policy,unknown,,Not Found"},
        {static_cast<ErrorCategory>(99), L"QEL_Policy,unknown,,Not Found"},
    };
    for (const Case& c : cases) {
        CTvErrorInfo e;
        e.category = c.category;
        e.codeText = L"12029";
        e.description = L"Not Found";
        e.SetParam(L"SVC_NAME", L"QEL_Policy");
        e.SetParam(L"HTTPSTATUSCODE", L"404");
        EXPECT_EQ(e.ToClientString(), c.expected);
    }
    CTvErrorInfo http;
    http.category = kErrorCategoryHttp;
    EXPECT_EQ(http.ToClientString(), L",http,,");  // no status parameter: empty code word
}

TEST(ErrorInfo, LogStringShowsTheCodeTextOnly) {
    CTvErrorInfo e;
    e.code = 12029;
    e.codeText = L"12029";
    e.description = L"Network Error";
    EXPECT_EQ(e.ToLogString(), L"ErrorCode=12029, ErrorDesc=Network Error");
    e.codeText.clear();
    // The numeric code is still 12029 here; the log text does not fall back to it.
    EXPECT_EQ(e.ToLogString(), L"ErrorCode=, ErrorDesc=Network Error");
}

TEST(ErrorInfo, FromJsonBodies) {
    struct Case {
        const wchar_t* body;
        bool parsed;
        std::int32_t code;
        const wchar_t* codeText;
        const wchar_t* description;
    };
    // The result tells whether the body is valid JSON, not whether it held an error: "[1,2]" and
    // "42" parse and leave the fields empty. A text code fills codeText, and also code when it is
    // a plain number, while a numeric code fills only code. " 12 " is trimmed for codeText but
    // still gives code 0. Members of an unfit type, such as 1.5 or a numeric description, are
    // ignored.
    const Case cases[] = {
        {L"{\"ErrorCode\":\"E_BAD\",\"ErrorDesc\":\"  spaced out  \"}", true, 0, L"E_BAD", L"spaced out"},
        {L"{\"ErrorCode\":\"4012\",\"ErrorDesc\":\"x\"}", true, 4012, L"4012", L"x"},
        {L"{\"ErrorCode\":-17}", true, -17, L"", L""},
        {L"{\"ErrorCode\":\" 12 \"}", true, 0, L"12", L""},
        {L"{\"ErrorCode\":1.5,\"ErrorDesc\":3}", true, 0, L"", L""},
        {L"[1,2]", true, 0, L"", L""},
        {L"42", true, 0, L"", L""},
        {L"not json", false, 0, L"", L""},
        {L"", false, 0, L"", L""},
        {L"{\"ErrorCode\":\"1\"", false, 0, L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "body " << ::testing::PrintToString(std::wstring(c.body)));
        CTvErrorInfo e;
        EXPECT_EQ(CTvErrorInfo::FromJson(e, c.body), c.parsed);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.codeText, c.codeText);
        EXPECT_EQ(e.description, c.description);
        EXPECT_TRUE(e.seenKeys.empty());
    }
}

TEST(ErrorInfo, AServersDescriptionIsKeptByItsHeadAndLength) {
    const std::wstring longText(5000, L'd');
    // The note on the full length comes on top of the limit: 1024 + 20 = 1044 characters are
    // stored.
    const std::wstring kept = std::wstring(1024, L'd') + L"...(5000 characters)";
    CTvErrorInfo fromJson;
    const std::wstring body = L"{\"ErrorCode\":\"" + longText + L"\",\"ErrorDesc\":\"" + longText + L"\"}";
    ASSERT_TRUE(CTvErrorInfo::FromJson(fromJson, body));
    EXPECT_EQ(fromJson.description, kept);
    EXPECT_EQ(fromJson.codeText, kept);
    CTvErrorInfo set;
    set.SetDescription(longText);
    EXPECT_EQ(set.description, kept);
    // The limit is inclusive, so exactly 1024 characters stay whole and get no note.
    set.SetDescription(std::wstring(1024, L'd'));
    EXPECT_EQ(set.description, std::wstring(1024, L'd'));
    EXPECT_EQ(set.ToLogString(), L"ErrorCode=, ErrorDesc=" + std::wstring(1024, L'd'));
}

TEST(ErrorInfo, VersionTemplate) {
    EXPECT_EQ(NormalizeVersionString(L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0"), L"1.0.0.0");
    EXPECT_EQ(NormalizeVersionString(L"3.3.122.0"), L"3.3.122.0");
    // Only the complete template is replaced. One extra character or a missing part makes it
    // ordinary text, which is returned unchanged.
    EXPECT_EQ(NormalizeVersionString(L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0x"),
              L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0x");
    EXPECT_EQ(NormalizeVersionString(L"[MAJORVERSION].[MINORVERSION]"), L"[MAJORVERSION].[MINORVERSION]");
    EXPECT_EQ(NormalizeVersionString(L""), L"");
}
