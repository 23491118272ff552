with input as (
  select b, n from jsonb_array_elements(cast({%1} as jsonb)) with ordinality as t(b, n)
), stored as (
  insert into blocks (schedule_id, block_time, block_json, plist_type, pattern_id, total_elems, ddb_owner, ddb_id, stamp)
  select (b->>'schedule_id')::int4, (b->>'block_time')::timestamp, b->>'block_json', (b->>'plist_type')::int4,
         (b->>'pattern_id')::int4, (b->>'total_elems')::int4, b->>'ddb_owner', (b->>'ddb_id')::int4, nextval('stamp_seq')
  from input
  order by n
  returning id, stamp
)
select id, stamp from stored order by id
