#pragma once
// Test support for the message-protocol update of V1 hands: a hand on the far end of a
// pseudo-terminal that answers the Modbus write asking for update mode, then reads MxDk frames
// carrying OTA requests and answers them with OTA responses, keeping the image it receives; and
// an update file with its 20-byte trailer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protobuf/zelto_proto.hpp"
#include "test_dfu_support.hpp"
#include "test_frame_support.hpp"
#include "utils/crc.hpp"

namespace wvtest {

namespace zp = wv::zelto_proto;

// One OTA request as the hand read it.
struct OtaRequest {
    int32_t cmd = 0;
    uint8_t destination = 0;
    uint32_t offset = 0;  // of a data request
    Bytes data;           // of a data request
    std::optional<zp::FirmwareInfo> info;
    std::chrono::steady_clock::time_point at;
};

// A UMtrToApp payload carrying one OTA response.
inline Bytes ota_resp(zp::OtaCmd cmd, zp::OtaStatus status, std::optional<uint32_t> next_offset = std::nullopt) {
    zp::UMtrToApp m;
    auto& r = m.ota_resp.emplace();
    r.cmd_code = static_cast<int32_t>(cmd);
    r.cmd_status = static_cast<int32_t>(status);
    if (next_offset) r.cmd_extra_info.emplace().extra = {zp::ExtraInfo::kNextOffsetExpected, *next_offset};
    return wv::pb::encode_to_vec(m);
}

// An update file: `image` followed by the trailer that names its size, version and CRC.
struct OtaFirmware {
    TempFirmware file;
    Bytes image;
    explicit OtaFirmware(size_t image_size, uint8_t seed = 7) : file(image_size + 20, seed) {
        image.assign(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(image_size));
        const uint32_t crc = wv::utils::crc32_words(image);
        uint8_t* t = file.bytes.data() + image_size;
        std::fill(t, t + 20, 0);
        t[2] = static_cast<uint8_t>(image_size >> 8);
        t[3] = static_cast<uint8_t>(image_size);
        t[10] = 0x01;
        t[11] = 0x02;
        for (int i = 0; i < 4; ++i) t[16 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        std::ofstream(file.path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
    }
    const std::string& path() const { return file.path; }
};

// The V1 hand. Without a script it behaves as a healthy hand: a prep report and OK_OTA_STARTED
// for the enter request, OK_FW_INFO for the info, and for each data chunk the offset it wants
// next, or the completion report once the whole image is in and its CRC matches the info's.
class OtaHand {
public:
    // The payloads to answer `req` with, or nullopt for the healthy hand's answer.
    using Script = std::function<std::optional<std::vector<Bytes>>(const OtaRequest& req)>;

    OtaHand() { thread_ = std::thread([this] { loop(); }); }
    ~OtaHand() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The hand goes away mid-update: it stops answering and its end of the line is closed.
    void hang_up() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        line_.hang_up();
    }
    const std::string& path() const { return line_.path(); }

    void set_script(Script s) {
        std::lock_guard lk(m_);
        script_ = std::move(s);
    }
    // The module the responses come from (the motor board by default).
    void set_source(uint8_t source) { source_ = source; }
    // The bytes the hand holds before the update (it resumes from there).
    void preload(Bytes image) {
        std::lock_guard lk(m_);
        image_ = std::move(image);
    }
    // Sends one response now, as the hand would on its own.
    void send(const Bytes& payload) {
        line_.write(zelto_frame(source_, 3, payload));
    }

    std::vector<OtaRequest> requests() {
        std::lock_guard lk(m_);
        return requests_;
    }
    std::vector<OtaRequest> data_requests() {
        std::vector<OtaRequest> out;
        for (auto& r : requests())
            if (r.cmd == static_cast<int32_t>(zp::OtaCmd::OtacmdSendFwData)) out.push_back(r);
        return out;
    }
    Bytes image() {
        std::lock_guard lk(m_);
        return image_;
    }
    bool crc_ok() {
        std::lock_guard lk(m_);
        return crc_ok_;
    }
    // How late the hand was at worst: the longest turn of its loop (waiting for the line, then
    // answering what came), beyond the loop's own 20 ms wait. A request that arrived during a
    // turn was answered at most this long after it reached the line; a round in which this
    // nears the update's reply window tells about the machine, not the module.
    std::chrono::milliseconds lateness() const {
        return std::chrono::milliseconds(worst_turn_ms_.load()) - std::chrono::milliseconds(kTurnMs);
    }
    std::vector<Req> modbus_writes() {
        std::lock_guard lk(m_);
        return writes_;
    }

private:
    // The healthy hand's answer; m_ held.
    std::vector<Bytes> answer(const OtaRequest& req) {
        switch (static_cast<zp::OtaCmd>(req.cmd)) {
            case zp::OtaCmd::OtacmdEnterOta:
                return {ota_resp(zp::OtaCmd::OtacmdEnterOta, zp::OtaStatus::OkEnterOtaPrep),
                        ota_resp(zp::OtaCmd::OtacmdEnterOta, zp::OtaStatus::OkOtaStarted)};
            case zp::OtaCmd::OtacmdSendFwInfo:
                return {ota_resp(zp::OtaCmd::OtacmdSendFwInfo, zp::OtaStatus::OkFwInfo)};
            case zp::OtaCmd::OtacmdSendFwData: {
                if (req.offset == image_.size()) image_.insert(image_.end(), req.data.begin(), req.data.end());
                const auto next = static_cast<uint32_t>(image_.size());
                if (next >= info_.image_size) {
                    crc_ok_ = wv::utils::crc32_words(image_) == info_.crc32;
                    return {ota_resp(zp::OtaCmd::OtacmdSendFwData,
                                     crc_ok_ ? zp::OtaStatus::OkFwUpdated : zp::OtaStatus::ErrFwCrcCheck, next)};
                }
                return {ota_resp(zp::OtaCmd::OtacmdSendFwData, zp::OtaStatus::OkFwDataAccepted, next)};
            }
            default: return {};
        }
    }

    void on_frame(uint8_t destination, const Bytes& payload) {
        auto m = wv::pb::decode<zp::UAppToMtr>(payload);
        if (!m || !m->ota_operation_request) return;
        const auto& op = *m->ota_operation_request;
        OtaRequest req{op.cmd_code, destination, 0, {}, op.firmware_info, std::chrono::steady_clock::now()};
        if (op.firmware_data) {
            req.offset = op.firmware_data->offset;
            req.data = op.firmware_data->data;
        }
        Script script;
        {
            std::lock_guard lk(m_);
            requests_.push_back(req);
            if (req.info) info_ = *req.info;
            script = script_;
        }
        std::optional<std::vector<Bytes>> out;
        if (script) out = script(req);  // without the lock: a script may ask the hand what it holds
        if (!out) {
            std::lock_guard lk(m_);
            out = answer(req);
        }
        for (const auto& p : *out) send(p);
    }

    // Cuts whole MxDk frames off the front of buf_.
    void cut_frames() {
        for (;;) {
            size_t i = 0;
            while (i + 4 <= buf_.size() && !(buf_[i] == 'M' && buf_[i + 1] == 'x' && buf_[i + 2] == 'D' && buf_[i + 3] == 'k'))
                ++i;
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(i));
            if (buf_.size() < 8) return;
            const size_t len = size_t{buf_[6]} << 8 | buf_[7];
            const size_t total = 8 + (len + 3) / 4 * 4 + 4;
            if (buf_.size() < total) return;
            const Bytes payload(buf_.begin() + 8, buf_.begin() + 8 + static_cast<std::ptrdiff_t>(len));
            const uint8_t destination = buf_[4];
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
            on_frame(destination, payload);
        }
    }

    void loop() {
        bool update_mode = false;
        auto turn_began = std::chrono::steady_clock::now();
        auto note_turn = [&] {
            const auto now = std::chrono::steady_clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - turn_began).count();
            if (ms > worst_turn_ms_.load()) worst_turn_ms_.store(ms);
            turn_began = now;
        };
        while (!stop_) {
            note_turn();
            if (!line_.read(buf_, kTurnMs)) continue;
            if (!update_mode) {
                auto w = line_.echo_register_write(buf_);
                if (!w) continue;
                std::lock_guard lk(m_);
                writes_.push_back(*w);
                update_mode = true;
            }
            cut_frames();
        }
    }

    static constexpr int kTurnMs = 20;

    PtyLine line_;
    std::atomic<int64_t> worst_turn_ms_{0};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint8_t> source_{2};
    std::mutex m_;
    Script script_;
    Bytes buf_;
    Bytes image_;
    zp::FirmwareInfo info_;
    bool crc_ok_ = false;
    std::vector<OtaRequest> requests_;
    std::vector<Req> writes_;
};

}  // namespace wvtest
