update blocks
set schedule_id = {%1}, block_time = '{%2}', block_json = {%3}, plist_type = {%4}, pattern_id = {%5},
    total_elems = {%6}, ddb_owner = {%7}, ddb_id = {%8}, stamp = nextval('stamp_seq')
where id = {%9}
returning stamp
