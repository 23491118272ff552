select id, schedule_id, (extract(epoch from block_time) * 1000)::int8, stamp, block_json, plist_type, deleted, pattern_id, total_elems, ddb_owner, ddb_id
from blocks
where schedule_id = {%1} and plist_type = {%2}
  and block_time >= timestamp '1970-01-01' + {%3} * interval '1 millisecond'
  and block_time < timestamp '1970-01-01' + {%4} * interval '1 millisecond'
order by block_time, id
