#!/usr/bin/env python3
"""Drives the stored-data requests of the database service with the independent JSON client:
"stored_data_client.py PORT FILE" logs in, sends each request kind once (settings on disk and
in the database, a lease, patterns, the play log, the service's settings, the redundancy mode,
a range of FILE, the settings and play-log subscriptions) and prints each reply as one JSON
line, its attachment as "att_hex"."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../jsonmsg/testing"))
from json_client import Client  # noqa: E402


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    c = Client(port)
    c.send({"msg": "login", "msg_id": 1, "client_id": "py", "client_type": "None",
            "login": "pelur", "password": "pelur"})
    c.receive()
    requests = [
        {"msg": "insert_or_update_settings_msg", "type": "TextSettings", "key": "x/y/z", "text_data": "hé",
         "storage_type": "DiskStorage", "with_data_notify": True, "time_stamp": 1234},
        {"msg": "append_settings_msg", "type": "TextSettings", "key": "x/y/z", "text_data": "!",
         "storage_type": "DiskStorage", "time_stamp": 5},
        {"msg": "select_settings_by_key", "key": "nothing", "storage_type": "DiskStorage"},
        {"msg": "get_settings_time_modify", "key": "nothing", "storage_type": "DiskStorage"},
        {"msg": "delete_settings", "key": "x/y/z", "storage_type": "DiskStorage"},
        {"msg": "delete_settings", "key": "../x", "storage_type": "DiskStorage"},
        {"msg": "insert_or_update_settings_msg", "type": "TextSettings", "key": "k", "text_data": "v",
         "storage_type": "DbStorage"},
        {"msg": "is_mync_master_request", "Key": "k", "OwnerId": "A", "Force": False},
        {"msg": "create_schedule_pattern", "schedule_id": 1, "name": "p", "month_num": 1, "week_num": 2,
         "week_day": 3, "day_or_month_num": 4},
        {"msg": "update_schedule_pattern", "id": 99999, "schedule_id": 1, "name": "q"},
        {"msg": "select_schedule_patterns", "schedule_id": 7},
        {"msg": "delete_schedule_pattern", "pattern_id": 99999},
        {"msg": "elem_play_log_msg", "ph_id": 3, "block_id": "b7"},
        {"msg": "service_settings_msg"},
        {"msg": "get_redundancy_mode_request"},
        {"msg": "download_file_range", "file_path": path, "position_from": 2, "size": 3},
        {"msg": "subscribe_settings_changes_request"},
        {"msg": "unsubscribe_settings_changes_request", "handle_id": 1},
        {"msg": "subscribe_elem_play_info_request"},
        {"msg": "unsubscribe_elem_play_info_request", "handle_id": 2},
    ]
    msg_id = 10
    for request in requests:
        msg_id += 1
        request["msg_id"] = msg_id
        c.send(request)
        while True:
            msg, att = c.receive()
            if msg.get("ack_msg_id") == msg_id:
                break
        if att:
            msg["att_hex"] = att.hex()
        del msg["msg_id"]
        print(json.dumps(msg, sort_keys=True, ensure_ascii=False), flush=True)
    # No reply comes to a mode change: the next request's reply is the next message.
    c.send({"msg": "change_redundancy_mode_request", "msg_id": 100, "services_control": "Standby"})
    c.send({"msg": "get_redundancy_mode_request", "msg_id": 101})
    msg, _ = c.receive()
    while "ack_msg_id" not in msg:
        msg, _ = c.receive()
    del msg["msg_id"]
    print(json.dumps(msg, sort_keys=True), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
