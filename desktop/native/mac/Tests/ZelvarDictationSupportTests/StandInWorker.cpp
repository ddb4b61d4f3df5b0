// A stand-in for the speech worker, for the client's error paths. It reads request lines on
// standard input, appends each to the file named by ZELVAR_STANDIN_LOG, and answers as
// ZELVAR_STANDIN_MODE says (comma-separated words):
//   (none)          "loaded" for a load; a result whose text lists the decoded 16-bit samples
//                   (or "samples=N" past 8 samples); "unloaded" for an unload;
//   badload         a load is refused as a malformed line ("bad_request" with a null id);
//   failsecondload  the second load fails with "load_failed";
//   silent          transcriptions are never answered;
//   silentload      loads are never answered;
//   nospeech        every transcription is answered with no speech and no text;
//   linger          SIGTERM is ignored, and the process lives on for a second after its
//                   input closed (a worker slow to end);
//   exit3           the process ends with status 3 on the first transcription;
//   hugereply       a transcription is answered with a result line of 5 MiB;
//   noise           junk lines (blank, not JSON, an array, a result for an unknown id, an object
//                   without a type) come before every reply.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

std::vector<int> decodePcm16(const std::string& text) {
    std::string bytes;
    int bits = 0;
    unsigned value = 0;
    for (char c : text) {
        int digit = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
        if (digit < 0) continue;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    std::vector<int> samples;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto low = static_cast<unsigned char>(bytes[i]);
        auto high = static_cast<unsigned char>(bytes[i + 1]);
        samples.push_back(static_cast<std::int16_t>(low | (high << 8)));
    }
    return samples;
}

void reply(const std::string& line) { std::cout << line << '\n' << std::flush; }

}  // namespace

int main() {
    std::string mode = std::getenv("ZELVAR_STANDIN_MODE") ? std::getenv("ZELVAR_STANDIN_MODE") : "";
    auto has = [&](const char* word) {
        return ("," + mode + ",").find(std::string(",") + word + ",") != std::string::npos;
    };
    const char* logPath = std::getenv("ZELVAR_STANDIN_LOG");
    if (has("linger")) ::signal(SIGTERM, SIG_IGN);
    int loads = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (logPath != nullptr) {
            if (FILE* log = std::fopen(logPath, "a")) {
                std::fprintf(log, "%s\n", line.c_str());
                std::fclose(log);
            }
        }
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_object() || !request.contains("type")) continue;
        std::string type = request["type"].is_string() ? request["type"].get<std::string>() : "";
        if (has("noise")) {
            reply("");
            reply("this is not json");
            reply("[1,2,3]");
            reply(R"({"type":"result","id":"nobody","text":"stray","speech":true})");
            reply(R"({"id":"u1","text":"no type"})");
        }
        if (type == "load") {
            ++loads;
            if (has("silentload")) {
                continue;
            } else if (has("badload")) {
                reply(R"({"type":"error","id":null,"code":"bad_request","message":"malformed"})");
            } else if (has("failsecondload") && loads == 2) {
                reply(R"({"type":"error","id":null,"code":"load_failed","message":"no model"})");
            } else {
                reply(R"({"type":"loaded","engine":"gguf","ms":1})");
            }
        } else if (type == "transcribe") {
            if (has("exit3")) return 3;
            if (has("silent")) continue;
            auto samples = decodePcm16(request.value("pcm16", ""));
            std::string text;
            if (samples.size() <= 8) {
                for (int s : samples) text += (text.empty() ? "" : " ") + std::to_string(s);
            } else {
                text = "samples=" + std::to_string(samples.size());
            }
            if (has("nospeech")) text.clear();
            if (has("hugereply")) text.assign(5u << 20, 'a');
            nlohmann::ordered_json out = {
                {"type", "result"},        {"id", request.value("id", "")},  {"text", text},
                {"speech", !text.empty()}, {"audioMs", samples.size() / 16}, {"ms", 0}};
            reply(out.dump());
        } else if (type == "unload") {
            reply(R"({"type":"unloaded"})");
        }
    }
    if (has("linger")) ::usleep(1000 * 1000);
    return 0;
}
