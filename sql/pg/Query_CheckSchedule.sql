select count(*)::int4 from schedules where id = {%1}
