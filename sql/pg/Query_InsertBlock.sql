insert into blocks (schedule_id, block_time, block_json, plist_type, pattern_id, total_elems, ddb_owner, ddb_id, stamp)
values ({%1}, '{%2}', {%3}, {%4}, {%5}, {%6}, {%7}, {%8}, nextval('stamp_seq'))
returning id, stamp
