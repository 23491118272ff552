-- The service's database: run once on an empty PostgreSQL 15 database (UTF8).
-- Times are timestamp(3) holding UTC; the engine writes them as text and reads them back as
-- milliseconds since 1970. Every stamp comes from one sequence, new on each insert and update.

create sequence stamp_seq as bigint minvalue 1 start 1;

create table components (
  name text not null,
  veri int4 not null
);
insert into components (name, veri) values ('VelmarDbService', 1);

create table settings (
  key text primary key,
  bin bytea,
  txt text,
  type int4 not null,
  stamp int8 not null
);

create table networks (
  id serial primary key,
  name text not null,
  stamp int8 not null default nextval('stamp_seq')
);

create table schedules (
  id serial primary key,
  name text not null,
  user_name text not null default '',
  network_id int4 not null references networks (id),
  stamp int8 not null default nextval('stamp_seq')
);

create table blocks (
  id serial primary key,
  schedule_id int4 not null,
  block_time timestamp(3) not null,
  block_json text not null,
  plist_type int4 not null,
  deleted int4 not null default 0,
  pattern_id int4,
  total_elems int4,
  ddb_owner text,
  ddb_id int4,
  stamp int8 not null
);
create index blocks_time on blocks (block_time);
create index blocks_schedule_time on blocks (schedule_id, plist_type, block_time);
create index blocks_ddb on blocks (schedule_id, ddb_id);

create table schedule_patterns (
  id serial primary key,
  schedule_id int4 not null,
  name text not null,
  start_date timestamp(3),
  end_date timestamp(3),
  month_num int4 not null,
  week_num int4 not null,
  week_day int4 not null,
  day_or_month_num int4 not null,
  stamp int8 not null
);
create index schedule_patterns_schedule on schedule_patterns (schedule_id);

-- Written only; numbers are int8 so that every unsigned 32-bit value fits.
create table play_log (
  id serial primary key,
  ph_id int8,
  play_time timestamp(3) not null,
  schedule_id int8,
  mediaplan_pos_id int8,
  mag_paket_id int8,
  booking_id int8,
  ras_guid text,
  block_time timestamp(3),
  ras_block_pos int8,
  ras_pos_in_block int8,
  play_size int8,
  block_id text,
  elem_in_block_id int8,
  player_id int8,
  play_block_id int8,
  is_background_video int4 not null
);

-- The block's JSON, or NULL when the text is no JSON (PostgreSQL 15 has no "is json").
create function try_jsonb(t text) returns jsonb
language plpgsql immutable as $$
begin
  return t::jsonb;
exception when others then
  return null;
end
$$;

-- The element identifiers of one block: the texts of its /root/ELEM array; an entry that is
-- no string stands as its JSON text.
create function block_elems(block_json text) returns setof text
language sql immutable as $$
  select case jsonb_typeof(e) when 'string' then e #>> '{}' else e::text end
  from jsonb_array_elements(
    case when jsonb_typeof(try_jsonb(block_json) #> '{root,ELEM}') = 'array'
         then try_jsonb(block_json) #> '{root,ELEM}' else '[]'::jsonb end) as e
$$;
