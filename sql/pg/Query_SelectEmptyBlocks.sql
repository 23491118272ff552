select id, schedule_id, (extract(epoch from block_time) * 1000)::int8, stamp, plist_type, deleted, pattern_id, total_elems, ddb_owner, ddb_id
from blocks
where block_time >= timestamp '1970-01-01' + {%1} * interval '1 millisecond'
  and block_time < timestamp '1970-01-01' + {%2} * interval '1 millisecond'
order by block_time, id
