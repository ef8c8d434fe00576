// Reading the device description and writing request-log lines, both JSON.
#include "device_file.h"

#include "device_state.h"
#include "ks_defs.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

namespace qavsim {

namespace {

using nlohmann::json;

struct NamedGuid {
    const char* name;
    GUID guid;
};
// guidOf searches this table before it tries the braced form, and the match is exact, including
// case. A name added here can be used wherever the description takes a GUID.
const NamedGuid kGuids[] = {
    {"KSCATEGORY_AUDIO", ks::kCategoryAudio},
    {"KSCATEGORY_RENDER", ks::kCategoryRender},
    {"KSCATEGORY_TOPOLOGY", ks::kCategoryTopology},
    {"KSINTERFACESETID_Standard", ks::kInterfaceStandard},
    {"KSMEDIUMSETID_Standard", ks::kMediumStandard},
    {"KSDATAFORMAT_TYPE_AUDIO", ks::kFormatTypeAudio},
    {"KSDATAFORMAT_SUBTYPE_PCM", ks::kSubtypePcm},
    {"KSDATAFORMAT_SUBTYPE_ANALOG", ks::kSubtypeAnalog},
    {"KSDATAFORMAT_SPECIFIER_WAVEFORMATEX", ks::kSpecifierWaveFormatEx},
    {"KSDATAFORMAT_SPECIFIER_NONE", ks::kSpecifierNone},
    {"KSNODETYPE_SPEAKER", ks::kNodeSpeaker},
    {"wildcard", GUID{}},
};

// Not derived from std::exception, so parseDeviceFile needs a catch of its own for it.
struct FileError {
    std::string what;
};

// Being noreturn lets choiceOf and reqOf end in a call to it without returning a value.
[[noreturn]] void fail(const std::string& what) { throw FileError{what}; }

// Takes both cases and gives -1 for anything that is not a hex digit, which callers must test
// before using the value.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" or one of the names above.
GUID guidOf(const json& j) {
    const std::string s = j.get<std::string>();
    for (const NamedGuid& n : kGuids) {
        if (s == n.name) return n.guid;
    }
    const char* layout = "{________-____-____-____-____________}";
    // With equal lengths, one index can walk the text and the layout together, and a full pass
    // leaves exactly 32 digits.
    if (s.size() != strlen(layout)) fail("not a GUID: " + s);
    std::vector<int> digits;
    for (size_t i = 0; i < s.size(); ++i) {
        if (layout[i] != '_') {
            if (s[i] != layout[i]) fail("not a GUID: " + s);
            continue;
        }
        const int d = hexDigit(s[i]);
        if (d < 0) fail("not a GUID: " + s);
        digits.push_back(d);
    }
    // Joins `count` digits into one number, first digit highest: the digits 0, 0, a, b give 0xab.
    // Digits 0-7 make Data1, 8-11 Data2, 12-15 Data3, and the remaining 16 fill Data4 two at a
    // time.
    auto take = [&](size_t from, size_t count) {
        unsigned long v = 0;
        for (size_t i = from; i < from + count; ++i) v = v << 4 | static_cast<unsigned long>(digits[i]);
        return v;
    };
    GUID g;
    g.Data1 = take(0, 8);
    g.Data2 = static_cast<USHORT>(take(8, 4));
    g.Data3 = static_cast<USHORT>(take(12, 4));
    for (size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(take(16 + 2 * i, 2));
    return g;
}

std::wstring wideOf(const json& j) {
    const std::string s = j.get<std::string>();
    // The conversion call fails for a length of 0, so empty text is answered here.
    if (s.empty()) return {};
    // The first call only measures. As the length is passed explicitly, no terminator is counted
    // and the string gets exactly the converted characters.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// The reverse of wideOf, with the same two steps of measuring and converting and the same early
// return for empty text.
std::string narrowOf(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// Pairs hex digits into bytes and skips spaces wherever they stand, even inside a pair: "0a 1 f"
// gives 0x0a and 0x1f. Empty text gives no bytes.
std::vector<BYTE> bytesOf(const json& j) {
    const std::string s = j.get<std::string>();
    std::vector<BYTE> v;
    // Holds the first digit of a pair until the second arrives; -1 means no digit is waiting, so a
    // value left over at the end shows an odd count.
    int high = -1;
    for (char c : s) {
        if (c == ' ') continue;
        const int d = hexDigit(c);
        if (d < 0) fail("not hex bytes: " + s);
        if (high < 0) {
            high = d;
        } else {
            v.push_back(static_cast<BYTE>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) fail("odd number of hex digits: " + s);
    return v;
}

std::vector<GUID> guidsOf(const json& j) {
    std::vector<GUID> v;
    for (const json& e : j) v.push_back(guidOf(e));
    return v;
}

template <typename T>
void read(const json& j, const char* key, T* into) {
    // A missing key leaves the target as it was, which is how defaults survive. A value of the
    // wrong type throws, and parseDeviceFile turns that into its error text.
    if (j.contains(key)) *into = j.at(key).get<T>();
}

// The value that the string `j` names among `names`; otherwise `what`, then the string, as the error.
template <typename E, size_t N>
E choiceOf(const json& j, const std::pair<const char*, E> (&names)[N], const std::string& what) {
    const std::string s = j.get<std::string>();
    for (const auto& [name, value] : names)
        if (s == name) return value;
    fail(what + s);
}

// Tries the kinds from 0 up to and including GetProcAddress, so a kind numbered after that one
// could not be named in a description.
Req reqOf(const std::string& name) {
    for (int k = 0; k <= static_cast<int>(Req::GetProcAddress); ++k) {
        if (name == reqName(static_cast<Req>(k))) return static_cast<Req>(k);
    }
    fail("unknown request kind: " + name);
}

// Shared by request faults and property faults; keys left out keep the defaults of Fault.
Fault faultOf(const json& j) {
    Fault f;
    read(j, "error", &f.error);
    read(j, "nth", &f.nth);
    read(j, "pendForever", &f.pendForever);
    read(j, "completeLateMs", &f.completeLateMs);
    read(j, "removeDevice", &f.removeDevice);
    read(j, "keepsCancelledWrite", &f.keepsCancelledWrite);
    return f;
}

// `r` is a copy of the range to start from, so only the keys present change it and the caller's
// base stays intact for the next range.
DataRangeDesc rangeOf(const json& j, DataRangeDesc r) {
    if (j.contains("majorFormat")) r.majorFormat = guidOf(j.at("majorFormat"));
    if (j.contains("subFormat")) r.subFormat = guidOf(j.at("subFormat"));
    if (j.contains("specifier")) r.specifier = guidOf(j.at("specifier"));
    read(j, "maximumChannels", &r.maximumChannels);
    read(j, "minimumBitsPerSample", &r.minimumBitsPerSample);
    read(j, "maximumBitsPerSample", &r.maximumBitsPerSample);
    read(j, "minimumSampleFrequency", &r.minimumSampleFrequency);
    read(j, "maximumSampleFrequency", &r.maximumSampleFrequency);
    return r;
}

PinDesc pinOf(const json& j, PinDesc p) {
    read(j, "dataFlow", &p.dataFlow);
    read(j, "communication", &p.communication);
    if (j.contains("interfaces")) p.interfaceSets = guidsOf(j.at("interfaces"));
    if (j.contains("mediums")) p.mediumSets = guidsOf(j.at("mediums"));
    if (j.contains("dataRanges")) {
        // Copied before the clear below, which destroys the original. Each listed range starts
        // from this first one, not from the range before it, and an empty list leaves the pin with
        // no ranges.
        const DataRangeDesc base = p.dataRanges.empty() ? DataRangeDesc{} : p.dataRanges.front();
        p.dataRanges.clear();
        for (const json& r : j.at("dataRanges")) p.dataRanges.push_back(rangeOf(r, base));
    }
    if (j.contains("rawDataRanges")) p.rawDataRanges = bytesOf(j.at("rawDataRanges"));
    if (j.contains("name")) p.name = wideOf(j.at("name"));
    read(j, "possibleInstances", &p.possibleInstances);
    if (j.contains("category")) p.category = guidOf(j.at("category"));
    return p;
}

DeviceDesc deviceOf(const json& j) {
    // Starts from the default device, so a description needs to name only what differs.
    DeviceDesc d = Dac::defaultDevice();
    if (j.contains("interfaceClass")) d.interfaceClass = guidOf(j.at("interfaceClass"));
    if (j.contains("path")) d.path = wideOf(j.at("path"));
    if (j.contains("instanceId")) d.instanceId = wideOf(j.at("instanceId"));
    if (j.contains("aliases")) {
        // Listing aliases replaces the default ones instead of adding to them; an empty list gives
        // a device without aliases. An entry without a class becomes an active render alias.
        d.aliases.clear();
        for (const json& a : j.at("aliases")) {
            AliasDesc alias{ks::kCategoryRender, SPINT_ACTIVE};
            if (a.contains("interfaceClass")) alias.interfaceClass = guidOf(a.at("interfaceClass"));
            read(a, "flags", &alias.flags);
            d.aliases.push_back(alias);
        }
    }
    if (j.contains("pins")) {
        // A pin that leaves a field out takes it from the default render pin.
        const PinDesc base = d.pins.front();
        // `base` is a copy, so it outlives this clear. The default device must have at least one
        // pin for it to be taken from.
        d.pins.clear();
        for (const json& p : j.at("pins")) d.pins.push_back(pinOf(p, base));
    }
    read(j, "topologyNodes", &d.topologyNodes);
    return d;
}

}  // namespace

// Fills a local DeviceFile and moves it to `out` only when everything has been read, so on failure
// `out` is unchanged and `error` holds the reason. Both the FileError from the helpers and the
// exceptions of the JSON library end up as that text.
bool parseDeviceFile(const std::string& text, DeviceFile* out, std::string* error) {
    try {
        const json j = json::parse(text);
        if (!j.is_object()) fail("the description is not a JSON object");
        DeviceFile f;
        if (j.contains("devices")) {
            // Without the key the default devices of DeviceFile stay; with it only the listed ones
            // remain, possibly none.
            f.devices.clear();
            for (const json& d : j.at("devices")) f.devices.push_back(deviceOf(d));
        }
        if (j.contains("clock")) {
            f.clock = choiceOf<Clock>(j.at("clock"), {{"realtime", Clock::RealTime}, {"immediate", Clock::Immediate}},
                                      "clock must be \"realtime\" or \"immediate\": ");
        }
        if (j.contains("sizeQueryAnswer")) {
            f.sizeQueryAnswer = choiceOf<SizeQueryAnswer>(j.at("sizeQueryAnswer"),
                                                          {{"success", SizeQueryAnswer::Success},
                                                           {"moreData", SizeQueryAnswer::MoreData},
                                                           {"insufficientBuffer", SizeQueryAnswer::InsufficientBuffer}},
                                                          "unknown sizeQueryAnswer: ");
        }
        if (j.contains("faults")) {
            // The request name is required: at() throws when it is missing, while the keys read by
            // faultOf are optional.
            for (const json& x : j.at("faults"))
                f.faults.emplace_back(reqOf(x.at("request").get<std::string>()), faultOf(x));
        }
        if (j.contains("propertyFaults")) {
            for (const json& x : j.at("propertyFaults")) {
                PropertyFaultDesc p;
                read(x, "pin", &p.pinId);
                // The property is required, but the pin may be left out; applyDeviceFile reads a
                // negative pin as a fault not bound to one pin.
                p.propertyId = x.at("property").get<ULONG>();
                p.fault = faultOf(x);
                if (x.contains("reply")) p.reply = bytesOf(x.at("reply"));
                f.propertyFaults.push_back(std::move(p));
            }
        }
        *out = std::move(f);
        return true;
    } catch (const FileError& e) {
        *error = e.what;
    } catch (const std::exception& e) {
        *error = e.what();
    }
    return false;
}

// Hands a parsed description to the single Dac instance. Faults are passed on in file order, one
// call for each entry, including repeated ones.
void applyDeviceFile(const DeviceFile& file) {
    Dac& dac = Dac::instance();
    dac.setDevices(file.devices);
    dac.setClock(file.clock);
    dac.setSizeQueryAnswer(file.sizeQueryAnswer);
    for (const auto& [kind, fault] : file.faults) dac.setFault(kind, fault);
    for (const PropertyFaultDesc& p : file.propertyFaults) {
        // The sign has to be tested before the cast, which would turn -1 into a huge pin number.
        if (p.pinId < 0) {
            dac.setPropertyFault(p.propertyId, p.fault, p.reply);
        } else {
            dac.setPinPropertyFault(static_cast<ULONG>(p.pinId), p.propertyId, p.fault, p.reply);
        }
    }
}

// Turns one request into a JSON object on a single line, without a newline at the end. Which
// fields appear depends on the kind, and several share storage: `value` is written as state, word,
// dataUsed, index or rate.
std::string requestLogLine(const LoggedRequest& r, LONGLONG originQpc) {
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    json j;
    // Microseconds since the origin. Multiplying first keeps the fraction of a second: 25000 ticks
    // at 10000000 per second give 2500, while dividing first would give 0.
    j["us"] = (r.qpc - originQpc) * 1000000 / freq.QuadPart;
    j["kind"] = r.completion ? std::string("Completion") : std::string(reqName(r.kind));
    // A completion keeps the kind of the request it finishes, so the fields chosen by kind below
    // are written for it too.
    if (r.completion) j["of"] = reqName(r.kind);
    j["result"] = r.result;
    char handle[24];
    // "0x", up to 16 digits and the terminator take 19 characters, so the buffer fits any 64-bit
    // handle. A null handle is left out of the line.
    snprintf(handle, sizeof(handle), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(r.handle)));
    if (r.handle) j["handle"] = handle;
    switch (r.kind) {
    case Req::PinProperty:
    case Req::TopologyProperty:
    case Req::SetState:
    case Req::GetPosition:
    case Req::Other:
        // Requests of these kinds that carry no control code have no property details to show.
        if (r.code) {
            j["code"] = r.code;
            j["propertySet"] = narrowOf(detail::guidText(r.propertySet));
            j["propertyId"] = r.propertyId;
            j["propertyFlags"] = r.propertyFlags;
            j["inSize"] = r.inSize;
            j["outSize"] = r.outSize;
            j["bytes"] = r.bytes;
            j["overlapped"] = r.overlapped;
            if (r.overlappedInFlight) j["overlappedInFlight"] = true;
        }
        break;
    default: break;
    }
    if (r.kind == Req::PinProperty || r.kind == Req::CreatePin || r.kind == Req::ClosePin) j["pin"] = r.pinId;
    if (r.kind == Req::SetState) j["state"] = r.value;
    if (r.kind == Req::DacControl) j["word"] = r.value;
    if (r.kind == Req::WriteStream) j["dataUsed"] = r.value;
    // WriteStream is not among the kinds in the switch above, so it writes this flag itself. Like
    // underrun, the flag appears only when true.
    if (r.kind == Req::WriteStream && r.overlappedInFlight) j["overlappedInFlight"] = true;
    if (r.kind == Req::WriteStream && r.underrun) j["underrun"] = true;
    if (r.kind == Req::EnumInterfaces) j["index"] = r.value;
    if (r.kind == Req::OpenFilter || r.kind == Req::CreatePin) j["access"] = r.access;
    if (r.kind == Req::OpenFilter) {
        j["share"] = r.share;
        j["flags"] = r.flags;
    }
    if (r.kind == Req::GetClassDevs) j["flags"] = r.flags;
    if (r.kind == Req::CreatePin) j["recordSize"] = r.bytes;
    // The rate is written only when the pin was created, so a failed attempt has none.
    if (r.kind == Req::CreatePin && r.result == 0) j["rate"] = r.value;
    if (!r.text.empty()) j["text"] = narrowOf(r.text);
    // An indent of -1 keeps the output on one line, and line breaks inside strings are escaped.
    // The replace handler substitutes invalid UTF-8 where the default one would throw, so odd text
    // cannot stop the logging.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qavsim
