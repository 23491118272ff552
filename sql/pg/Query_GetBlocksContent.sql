select id, schedule_id, (extract(epoch from block_time) * 1000)::int8, stamp, block_json, plist_type, deleted, pattern_id, total_elems, ddb_owner, ddb_id
from blocks
where id in ({%1})
order by id
