#!/usr/bin/env python3
"""Writes the seed corpora of the protocol fuzz targets.

fuzz_parser: one byte (the largest chunk size the target cuts the stream into; 0 feeds it
whole) followed by a byte stream of real frames, some of them damaged on purpose.
fuzz_proto_decode: one byte (the index of the message type in the schema file) followed
by the payload of one of those frames.
Run from the repository root:  /usr/bin/python3 tools/proto_corpus/make_corpus.py
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "fuzz" / "corpus" / "fuzz_parser"
OUT_DECODE = ROOT / "tests" / "fuzz" / "corpus" / "fuzz_proto_decode"


sys.path.insert(0, str(ROOT / "tools"))
from orvik_wire import frame, orvik_pb2 as load_schema  # noqa: E402


def main():
    pb = load_schema()
    resp = lambda m: frame(m.SerializeToString(), 1, 0)
    req = lambda m: frame(m.SerializeToString(), 0, 1)

    def eeg(seq):
        r = pb.OrvikResp(msg_id=0)
        e = r.sensor_data.eeg_data
        e.seq_num = seq
        e.timestamp_ms = 1000 + seq
        e.sample_rate_hz = 256
        e.eeg_voltages.extend([(i % 50) * 0.5 - 12.0 for i in range(224)])
        e.sample_timestamps_us.extend(range(0, 32 * 3906, 3906))
        for name in ("m2", "t4", "a2", "ref1", "bias", "m1", "ref2"):
            s = getattr(e.electrode_status, name)
            s.lead_off = seq % 2 == 0
            s.aclq_state = 1
            s.impedance = 12.5
        return resp(r)

    seeds = {}
    seeds["eeg"] = eeg(32)
    r = pb.OrvikResp()
    i = r.sensor_data.imu_data
    i.seq_num, i.sample_rate = 4, 50
    i.acc_data, i.gyro_data, i.acc_scale, i.gyro_scale = bytes(range(36)), bytes(range(36, 72)), 0.5, 2.0
    seeds["imu"] = resp(r)
    r = pb.OrvikResp()
    p = r.sensor_data.ppg_data
    p.seq_num, p.report_rate, p.mode = 9, 2, 1
    p.report.contact = 1
    for k in range(3):
        p.report.raw.add(green1=100 + k, green2=-5, ir=7, red=8)
    p.report.hr.hr, p.report.hr.confidence = 72, 90
    p.report.hrv.rr_intervals.extend([800, 810, 790])
    p.report.spo2.spo2 = 98
    seeds["ppg"] = resp(r)
    r = pb.OrvikResp()
    d = r.sensor_data.eeg_diag
    d.seq_num = 1
    d.chip1.ready = True
    d.chip1.status3_6 = b"\x01\x02\x03\x04"
    d.chip1.ecg1.p.aclq_i, d.chip1.ecg1.p.aclq_mag = -40, 1.25
    d.chip1.dc_loff.el3.dc_adc_code = -3
    d.chip2.SetInParent()
    seeds["eeg_diag"] = resp(r)
    r = pb.OrvikResp(msg_id=3)
    r.device_info.serial_number, r.device_info.eeg_electrode_topology = "SN123456789", 3
    seeds["device_info"] = resp(r)
    r = pb.OrvikResp(msg_id=4, err_code=3)
    r.headset_status.battery, r.headset_status.ring = 80, True
    r.headset_status.key.slide_mode = 2
    seeds["headset_status"] = resp(r)
    r = pb.OrvikResp(msg_id=5)
    for t in (1, 2, 3):
        r.device_event_history.add(timestamp=t, type=t)
    seeds["history"] = resp(r)
    r = pb.OrvikResp(msg_id=6)
    r.ota_resp.state, r.ota_resp.offset, r.ota_resp.result = 1, 4096, 1
    r.ota_resp.resume_token = b"\xaa\xbb"
    seeds["ota_resp"] = resp(r)
    r = pb.OrvikResp()
    r.active_host_event.event_id, r.active_host_event.event_type = 7, 2
    r.active_host_event.connected_device.phone_connected = True
    seeds["host_event"] = resp(r)
    r = pb.OrvikResp()
    r.audio_event.type = 2
    r.audio_event.codec.codec_types.extend([1, 300])
    seeds["audio_event"] = resp(r)
    r = pb.OrvikResp(msg_id=8)
    r.eeg_diag_config.chip1.rld.body_bias_dac = -1
    r.eeg_diag_config.reset_to_default = True
    seeds["diag_config"] = resp(r)
    seeds["empty_payload"] = frame(b"", 1, 0)

    q = pb.OrvikReq(msg_id=1, get_device_info=True)
    seeds["req_device_info"] = req(q)
    q = pb.OrvikReq(msg_id=2)
    q.sensor_config.eeg_config.eeg_subscription, q.sensor_config.eeg_config.sample_rate = True, 256
    q.sensor_config.imu_config.SetInParent()
    seeds["req_sensor_config"] = req(q)
    q = pb.OrvikReq(msg_id=3)
    q.ota_req.cmd = 1
    q.ota_req.file_md5 = "d41d8cd98f00b204e9800998ecf8427e"
    q.ota_req.ota_data.offset, q.ota_req.ota_data.data = 4096, bytes(range(64))
    seeds["req_ota"] = req(q)
    q = pb.OrvikReq(msg_id=4)
    q.anc_setting.mode, q.anc_setting.level = 1, 10
    q.key_setting.config.double_tap = 4
    q.announce_identity.role, q.announce_identity.app_id = 2, "a"
    q.active_host_control.SetInParent()
    q.sync_timestamp_ms = 1700000000000
    seeds["req_settings"] = req(q)

    # module rules and damage
    seeds["mcu_to_mcu"] = frame(pb.OrvikResp(msg_id=1).SerializeToString(), 1, 1)
    seeds["app_to_app"] = frame(pb.OrvikResp(msg_id=1).SerializeToString(), 0, 0)
    bad = bytearray(resp(pb.OrvikResp(msg_id=1)))
    bad[-1] ^= 0xFF
    seeds["bad_crc_then_good"] = bytes(bad) + resp(pb.OrvikResp(msg_id=2))
    seeds["garbage_then_frame"] = b"\x01\x02\x03" + resp(pb.OrvikResp(msg_id=2))
    seeds["undecodable"] = frame(b"\x0a\x01\x01", 1, 0) + resp(pb.OrvikResp(msg_id=3))
    huge = bytearray(resp(pb.OrvikResp(msg_id=1)))
    huge[7:9] = b"\xff\xff"
    seeds["impossible_length"] = bytes(huge) + resp(pb.OrvikResp(msg_id=2))
    seeds["groups_and_unknown"] = frame(b"\x08\x01\x2b\x08\x01\x2c\xc2\x02\x02\xaa\xbb", 1, 0)
    seeds["stream_of_eeg"] = b"".join(eeg(k * 32) for k in range(4))

    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.iterdir():
        old.unlink()
    chunkings = {"whole": 0, "ble": 244, "small": 13}
    for name, stream in seeds.items():
        for cname, size in chunkings.items():
            if cname != "whole" and name not in ("eeg", "stream_of_eeg", "bad_crc_then_good", "garbage_then_frame"):
                continue
            (OUT / f"{name}_{cname}").write_bytes(bytes([size]) + stream)
    print(f"wrote {len(list(OUT.iterdir()))} seeds to {OUT.relative_to(ROOT)}")

    names = [m.name for m in pb.DESCRIPTOR.message_types_by_name.values()]
    OUT_DECODE.mkdir(parents=True, exist_ok=True)
    for old in OUT_DECODE.iterdir():
        old.unlink()
    for name, stream in seeds.items():
        if stream[:4] != b"MRVN":
            continue
        n = stream[7] | (stream[8] << 8)
        kind = "OrvikResp" if stream[9] == 1 else "OrvikReq"
        (OUT_DECODE / name).write_bytes(bytes([names.index(kind)]) + stream[12:12 + n])
    print(f"wrote {len(list(OUT_DECODE.iterdir()))} seeds to {OUT_DECODE.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
