/*
 * Holds the creation scripts of the three database files and answers which tables a file has and
 * which files hold a table. The scripts are the only source for both answers: BuildCatalogue reads
 * the table names out of their text into two maps, one for each direction, and the lookups call it
 * before they touch those maps. The functions for file names, types and scripts do not use the
 * catalogue, which is what lets BuildCatalogue rely on them.
 */
#include "storage/DbSchema.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"

#include <qel/BuildConfig.h>

#include <map>
#include <mutex>
#include <set>

namespace Torvan {
namespace TVQEL {

namespace {

// Each statement: keywords in capitals, one space, the table name, its column list right after
// the name; statements joined by ";" alone. The catalogue reads table names out of this form.
constexpr const char* kCoreDbTables =
    "CREATE TABLE tb_servicediscovery(appid TEXT,routing_params TEXT,sdjson TEXT,ttl TEXT,etag TEXT);"
    "CREATE TABLE tb_policy(appId TEXT,config TEXT,lastRetrievalTime TEXT,params TEXT,etag TEXT);"
    "CREATE TABLE tb_custompolicy(appId TEXT,category TEXT,config TEXT,ttl TEXT,params TEXT,etag TEXT,"
    "respAdditionalInfo TEXT);"
    "CREATE TABLE tb_deviceinfo(deviceid TEXT,tempid TEXT,ttl TEXT,lastEnrollmentTime TEXT,enrollstatus TEXT);"
    "CREATE TABLE tb_devicenonceinfo(tempid1 TEXT,tempid2 TEXT);"
    "CREATE TABLE tb_tasks(name TEXT,lastExecution TEXT);"
    "CREATE TABLE tb_messages(message TEXT);"
    "CREATE TABLE tb_retrymessages(messageId TEXT,senderType TEXT,messageState TEXT);"
    "CREATE TABLE tb_cdcproperties(name TEXT UNIQUE,value TEXT,lastupdated TEXT);"
    "CREATE TABLE tb_qeleventcache(appid TEXT,eventid TEXT,category TEXT,eventdata TEXT,version TEXT);"
    "CREATE TABLE tb_cdcdevices(mac_address TEXT UNIQUE,mac_type TEXT,bluetooth_name TEXT,category TEXT,"
    "device_type TEXT,host_name TEXT,manufacturer TEXT,model TEXT,os TEXT,islocal TEXT,raw_bluetoothcod TEXT,"
    "raw_dhcpparameteroptions TEXT,raw_dhcpvendorname TEXT,extendedjson TEXT);"
    "CREATE TABLE tb_cdcdiscoverycache(nwid TEXT UNIQUE,deviceid TEXT,json TEXT,ttl TEXT,lastupdatedtime TEXT);"
    "CREATE TABLE tb_cdcnetworkmap(device_mac TEXT,gateway_mac TEXT,ipaddress TEXT,lastseentime TEXT,"
    "lastuploadedtime TEXT);"
    "CREATE TABLE tb_networkinfo(networkid TEXT UNIQUE,gatewaymac TEXT,routermac TEXT,ssid TEXT,type TEXT,"
    "lastEnrollmentTime TEXT,lastSeenTime TEXT);"
    "CREATE TABLE tb_partnervalues(app_id TEXT,name TEXT,value TEXT);"
    "CREATE TABLE tb_environment(env);"
    "CREATE TABLE tb_keystore(app_id TEXT UNIQUE,app_key,shared_key,vendor_id,hash_iterations,"
    "secure_padding_length,security_type,security_version);";

// The first three statements are the same as in the core script. Repair copies the rows of these
// tables from pp.db into core.db, so a column changed here has to change there too.
constexpr const char* kPpDbScript =
    "CREATE TABLE tb_servicediscovery(appid TEXT,routing_params TEXT,sdjson TEXT,ttl TEXT,etag TEXT);"
    "CREATE TABLE tb_policy(appId TEXT,config TEXT,lastRetrievalTime TEXT,params TEXT,etag TEXT);"
    "CREATE TABLE tb_custompolicy(appId TEXT,category TEXT,config TEXT,ttl TEXT,params TEXT,etag TEXT,"
    "respAdditionalInfo TEXT);"
    "CREATE TABLE tb_appid(app_id TEXT UNIQUE,state TEXT,ppMeteringData TEXT);"
    "CREATE TABLE tb_appData(appid TEXT UNIQUE,data TEXT,lastUpdateTime TEXT);"
    "CREATE TABLE tb_appregistration(appid TEXT,eventid TEXT,libpath TEXT,methodname TEXT,timeout TEXT,"
    "registeredtime TEXT);"
    "CREATE TABLE tb_cdcapps(appid TEXT,type TEXT,params TEXT,lastRegisteredTime TEXT);"
    "CREATE TABLE tb_channelkeys(appid TEXT,channelsjson TEXT,ttl TEXT);"
    "CREATE TABLE tb_qeleventcontext(appid TEXT,eventid TEXT,category TEXT,registrationdata TEXT,"
    "passthrudata TEXT,eventappid TEXT);"
    "CREATE TABLE tb_devicecallback(appid TEXT,dllpath TEXT);"
    "CREATE TABLE tb_cdcstore(app_id_svc_name TEXT UNIQUE,svc_data TEXT,action TEXT,init_params TEXT,ttl TEXT,"
    "refresh_interval TEXT,protected TEXT);"
    "CREATE TABLE tb_genericcachestore(app_id_svc_name TEXT UNIQUE,svc_type TEXT,init_params TEXT,svc_data TEXT,"
    "ttl TEXT,data_expiry_interval TEXT);";

// The default of sourceId is the four-letter text NULL, not an SQL null: a row inserted without it
// is found by = 'NULL' and missed by IS NULL.
constexpr const char* kReportDbScript =
    "CREATE TABLE tb_events(appId TEXT,eventType TEXT,sourceId TEXT DEFAULT 'NULL',data TEXT,version TEXT,"
    "rawdata TEXT,eventformat TEXT,eventstatus TEXT DEFAULT '');"
    "CREATE TABLE tb_staging(appId TEXT,eventType TEXT,sourceId TEXT DEFAULT 'NULL',data TEXT,version TEXT,"
    "rawdata TEXT,eventformat TEXT);"
    "CREATE TABLE tb_eventupload(appid TEXT,eventType TEXT,lastUploadTime TEXT);"
    "CREATE TABLE tb_telemetrystore(id TEXT UNIQUE,jsonvalue TEXT);"
    "CREATE TABLE tb_iosasync(token_id TEXT UNIQUE,eventids TEXT,lastupdated TEXT);";

// A build setting as the body of an SQL string literal (ASCII; quotes doubled).
std::string SqlLiteral(const wchar_t* text) {
    std::string out = "'";
    for (const wchar_t* p = text; *p; ++p) {
        const char c = static_cast<char>(*p);
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The three seed rows of the request-signing keys; the keys are build settings.
std::string KeystoreSeed() {
    const std::string appKey = SqlLiteral(BuildConfig::kDefaultAppKey);
    const std::string sharedKey = SqlLiteral(BuildConfig::kDefaultSharedKey);
    const std::string vendor = "'8943a890-c513-11e3-be43-ef8523d0c858'";
    std::string sql =
        "INSERT INTO tb_keystore(app_id,app_key,shared_key,vendor_id,hash_iterations,secure_padding_length,"
        "security_type,security_version) VALUES";
    const char* ids[] = {"e4924ad0-c513-11e3-be43-ef8523d0c858", "d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43",
                         "19d9d9d8-49be-4624-9925-78b60551327c"};
    // One INSERT carries three rows, with a comma before each but the first. They share the keys
    // and the vendor and differ in app_id, which is UNIQUE, so a repeated id would make the whole
    // statement fail.
    for (std::size_t i = 0; i < 3; ++i) {
        if (i) sql += ",";
        sql += std::string("('") + ids[i] + "'," + appKey + "," + sharedKey + "," + vendor + ",'1000','6','1','V1')";
    }
    return sql + ";";
}

// Turns each byte into one wide character without decoding, so it is right only for ASCII text
// such as the scripts.
std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Guards the filling of both maps. They do not change once filled, so after BuildCatalogue has
// returned they are read without the lock.
std::mutex g_catalogueMutex;
std::map<std::wstring, std::set<std::wstring>> g_fileToTables;
std::map<std::wstring, std::set<std::wstring>> g_tableToFiles;

// Must not call GetTablesForDatabase or GetDatabasesForTable: they come back here and would lock
// the same non-recursive mutex again.
void BuildCatalogue() {
    std::lock_guard<std::mutex> lock(g_catalogueMutex);
    if (!g_fileToTables.empty()) return;
    std::vector<std::wstring> files;
    GetDatabaseFileNames(files);
    for (const std::wstring& file : files) {
        std::wstring script;
        if (!GetCreationScriptForFile(file, script)) continue;
        std::set<std::wstring> tables;
        for (const std::wstring& piece : stringutils::Split(script, L';')) {
            // This finds the first t, b or underscore, not the whole prefix. It lands on the table
            // name because only capitals and spaces stand before it: in "CREATE TABLE
            // tb_tasks(name" it stops at 13, the bracket is at 21, and the 8 characters between
            // are tb_tasks. A piece with none of the three is skipped.
            const std::size_t start = piece.find_first_of(L"tb_");
            if (start == std::wstring::npos) continue;
            const std::size_t end = piece.find(L'(', start);
            // The INSERT of the key rows names tb_keystore a second time; the set keeps one entry.
            tables.insert(ToLower(piece.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start)));
        }
        // Has to come before the move below, after which tables can no longer be relied on to hold
        // the names.
        for (const std::wstring& table : tables) g_tableToFiles[table].insert(file);
        g_fileToTables[file] = std::move(tables);
    }
}

bool DerivedName(const std::wstring& fileName, const wchar_t* suffix, std::wstring& out) {
    // Cuts at the last dot and adds the suffix directly, so core.db with prev.db gives
    // coreprev.db.
    const std::size_t dot = fileName.rfind(L'.');
    if (fileName.empty() || dot == std::wstring::npos) return false;
    out = fileName.substr(0, dot) + suffix;
    return true;
}

}  // namespace

bool GetDatabaseFileNames(std::vector<std::wstring>& names) {
    names.push_back(kCoreDbName);
    names.push_back(kPpDbName);
    names.push_back(kReportDbName);
    return true;
}

bool GetDatabaseType(const std::wstring& fileName, int& type) {
    // The position in this array is the type returned, so the order has to match the values of
    // kCoreDb, kPpDb and kReportDb that GetCreationScript switches on.
    const wchar_t* names[] = {kCoreDbName, kPpDbName, kReportDbName};
    for (int i = 0; i < 3; ++i) {
        if (stringutils::EqualsNoCase(fileName, names[i])) {
            type = i;
            return true;
        }
    }
    return false;
}

bool GetCreationScript(int type, std::wstring& script) {
    switch (type) {
    case kCoreDb: {
        // Put together once, on first use; a local static is initialised by a single thread even
        // when several ask at the same time.
        static const std::wstring core = Widen(std::string(kCoreDbTables) + KeystoreSeed());
        script = core;
        return true;
    }
    case kPpDb:
        script = Widen(kPpDbScript);
        return true;
    case kReportDb:
        script = Widen(kReportDbScript);
        return true;
    default:
        return false;
    }
}

bool GetCreationScriptForFile(const std::wstring& fileName, std::wstring& script) {
    // Cleared first, so that an unknown file name leaves an empty script and not an earlier one.
    script.clear();
    int type = -1;
    return GetDatabaseType(fileName, type) && GetCreationScript(type, script);
}

bool GetTablesForDatabase(const std::wstring& fileName, std::vector<std::wstring>& tables) {
    if (fileName.empty()) return false;
    BuildCatalogue();
    const auto it = g_fileToTables.find(ToLower(fileName));
    if (it == g_fileToTables.end()) return false;
    tables.insert(tables.end(), it->second.begin(), it->second.end());
    return true;
}

bool GetDatabasesForTable(const std::wstring& table, std::vector<std::wstring>& files) {
    files.clear();
    if (table.empty()) return false;
    BuildCatalogue();
    const auto it = g_tableToFiles.find(ToLower(table));
    if (it == g_tableToFiles.end()) return false;
    // The set is sorted, so a table that both core.db and pp.db hold, such as tb_policy, lists
    // core.db first, and GetDatabaseForTable picks that one.
    files.assign(it->second.begin(), it->second.end());
    return !files.empty();
}

std::wstring GetDatabaseForTable(const std::wstring& table) {
    if (table.empty()) return {};
    std::vector<std::wstring> files;
    if (GetDatabasesForTable(table, files)) return files.front();
    // A table that no script names is taken to belong to the core file; only an empty name gives
    // an empty answer.
    return kCoreDbName;
}

bool GetBackupFileName(const std::wstring& fileName, std::wstring& backupName) {
    return DerivedName(fileName, L"prev.db", backupName);
}

bool GetCorruptFileName(const std::wstring& fileName, std::wstring& corruptName) {
    return DerivedName(fileName, L"corrupt.db", corruptName);
}

}  // namespace TVQEL
}  // namespace Torvan
